/*
 * Moves pieces through a mutex-guarded deque, with one condition variable for both sides: each
 * change to the deque or a flag notifies all, and each waiter rechecks its own condition.
 */
#include "body_pipe.h"

#include <exception>
#include <utility>

BodyPipe::~BodyPipe() { Close(); }

Status BodyPipe::Start(std::function<void()> work) {
  try {
    auto body = [this, work = std::move(work)] {
      work();
      ConsumerReturned();
    };
    if (env_->StartThread(std::move(body), &thread_)) return Status::Ok();
  } catch (const std::exception&) {  // no memory for `work`
  }
  return Failure{"out of memory"};
}

Status BodyPipe::Push(std::string_view bytes) {
  try {
    std::unique_lock<std::mutex> lock(mu_);
    // With four pieces waiting, this sleeps until Pull leaves three or ConsumerReturned sets the
    // flag; without the flag, a consumer that stopped early would block the producer forever.
    cv_.wait(lock, [&] { return pieces_.size() < kPieces || consumerDone_; });
    if (consumerDone_) return Status::Ok();
    pieces_.emplace_back(bytes);
    cv_.notify_all();
  } catch (const std::exception&) {
    return Failure{"out of memory"};
  }
  return Status::Ok();
}

void BodyPipe::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Joined after the lock is released, since Pull and ConsumerReturned need mu_ before the thread
  // can end.
  if (thread_.joinable()) thread_.join();
}

bool BodyPipe::Pull(std::string* to) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pieces_.empty() || closed_; });
  if (pieces_.empty()) return false;
  to->append(pieces_.front());
  pieces_.pop_front();
  cv_.notify_all();
  return true;
}

void BodyPipe::ConsumerReturned() {
  std::lock_guard<std::mutex> lock(mu_);
  consumerDone_ = true;
  pieces_.clear();
  cv_.notify_all();
}
