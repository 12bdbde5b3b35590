/*
 * Runs a JSON parse alongside the transfer. Consume pushes bytes into the pipe, PipeSource pulls
 * them out on the reader's side, and the function given to Start leaves the outcome in value_.
 * Begin must succeed before Consume, which uses pipe_ unchecked, while Finish tolerates a missing
 * pipe.
 */
#include "json_body.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "json_source.h"

// The reader's input: the pipe's pieces as they come.
class JsonBody::PipeSource : public json::ByteSource {
 public:
  explicit PipeSource(BodyPipe* pipe) : pipe_(pipe) {}

 protected:
  bool More(std::string* to) override { return pipe_->Pull(to); }

 private:
  BodyPipe* pipe_;
};

JsonBody::JsonBody(Env* env, const json::Keep* keep) : env_(env), keep_(keep) {}

// The pipe first: its reader reads the source.
JsonBody::~JsonBody() { pipe_.reset(); }

Status JsonBody::Begin() {
  pipe_.reset();
  value_.reset();
  try {
    pipe_ = std::make_unique<BodyPipe>(env_);
    source_ = std::make_unique<PipeSource>(pipe_.get());
  } catch (const std::bad_alloc&) {
    return Failure{"out of memory"};
  }
  return pipe_->Start([this] {
    try {
      value_ = json::ParseFirstValue(*source_, keep_);
    } catch (const std::exception&) {  // nothing may end the thread
      value_ = Result<json::Value>(Failure{"out of memory"});
    }
  });
}

Status JsonBody::Consume(std::string_view bytes) { return pipe_->Push(bytes); }

void JsonBody::Finish() {
  if (pipe_) pipe_->Close();
}

std::optional<Result<json::Value>> JsonBody::TakeValue() {
  std::optional<Result<json::Value>> v = std::move(value_);
  // Moving from an optional leaves it engaged, so this reset is what makes a second call return
  // nothing.
  value_.reset();
  return v;
}
