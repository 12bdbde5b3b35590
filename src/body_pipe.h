// A bounded pipe that hands a body's bytes, as they arrive, from the thread
// that receives them (the producer: the thread of a transfer, inside the
// transport's body callback) to a consumer that reads them on a thread of
// its own. At most kPieces pieces wait in it, so memory stays flat however
// long the body is.
//
// Threads and the lock: Start, Push and Close are the producer's and are
// called from one thread; Pull is the consumer's and is called only from the
// work that Start runs, on the pipe's own thread. One mutex inside the pipe
// guards the waiting pieces and the flags; it is held only within these
// calls, never while the consumer's work runs, and nothing else is locked
// under it.
//
// How it ends:
// - The body ends, or the producer stops early (a transfer aborted, cut
//   short, or over its size cap): the producer calls Close. The consumer's
//   Pull hands over the pieces still waiting and then says false, the same
//   in every case; the producer tells its own caller why it stopped. Close
//   returns once the consumer's work has returned.
// - The consumer stops early (its work returns before Pull said false, as
//   a reader of the first JSON value does): the waiting pieces are dropped,
//   and every later Push drops its bytes at once, so the producer never
//   waits for it again and may go on receiving the rest of the body.
// - Destroying the pipe closes it and waits for the work, as Close does.
#ifndef TAVRIN_BODY_PIPE_H_
#define TAVRIN_BODY_PIPE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "env.h"
#include "result.h"

class BodyPipe {
 public:
  // The most pieces that wait for the consumer; Push waits beyond it.
  static constexpr size_t kPieces = 4;

  // Its thread is started by `env` (Env::StartThread), which must outlive it.
  explicit BodyPipe(Env* env) : env_(env) {}
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Runs `work` on a thread of its own; at most once, before any Push.
  // `work` reads the body through Pull and must not throw. Fails ("out of
  // memory") when no thread can be had; `work` then never runs.
  Status Start(std::function<void()> work);

  // The producer's next bytes. Waits while kPieces pieces are waiting and
  // the consumer is still reading; drops the bytes once its work has
  // returned. Not after Close. Fails only when out of memory.
  Status Push(std::string_view bytes);

  // No more bytes come. Returns once the consumer's work has returned (at
  // once when none was started). Further calls do nothing.
  void Close();

  // The consumer's side: appends the next piece to `to`, waiting for one;
  // false once the pipe is closed and no piece waits.
  bool Pull(std::string* to);

 private:
  void ConsumerReturned();

  Env* const env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  bool consumerDone_ = false;       // guarded by mu_
  std::thread thread_;              // the producer's only
};

#endif  // TAVRIN_BODY_PIPE_H_
