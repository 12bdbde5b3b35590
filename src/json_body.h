// A wanted response body read as JSON while it arrives: the transport's
// BodySink whose bytes go through a BodyPipe to json::ParseFirstValue on
// the pipe's thread, so that memory stays flat (of the value, only what
// `keep` selects is stored).
//
// Threads: Begin, Consume and Finish are the transport's, on the thread
// that called HttpClient::Send (see BodySink); TakeValue is the caller's,
// on that same thread after Send returned. The reader's thread touches the
// value only before Finish returns.
#ifndef TAVRIN_JSON_BODY_H_
#define TAVRIN_JSON_BODY_H_

#include <memory>
#include <optional>
#include <string_view>

#include "body_pipe.h"
#include "http.h"
#include "json_reader.h"
#include "json_value.h"
#include "result.h"

class JsonBody : public BodySink {
 public:
  // `keep` (nullptr: all of the value) and `env` (which starts the
  // reader's thread) must outlive the sink.
  explicit JsonBody(Env* env, const json::Keep* keep = nullptr);
  ~JsonBody() override;
  JsonBody(const JsonBody&) = delete;
  JsonBody& operator=(const JsonBody&) = delete;

  // Starts a reader over a new pipe; a value taken before is gone.
  Status Begin() override;
  Status Consume(std::string_view bytes) override;
  // Ends the pipe and waits for the reader: the value is then set.
  void Finish() override;

  // The body's first JSON value, as json::ParseFirstValue reads it, or why
  // it is none (a body that ended early reads as cut short); nothing when
  // no body was begun. The value is handed over once.
  std::optional<Result<json::Value>> TakeValue();

 private:
  class PipeSource;

  Env* const env_;
  const json::Keep* keep_;
  std::unique_ptr<BodyPipe> pipe_;
  std::unique_ptr<PipeSource> source_;
  std::optional<Result<json::Value>> value_;
};

#endif  // TAVRIN_JSON_BODY_H_
