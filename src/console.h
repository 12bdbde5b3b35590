// The program's standard output: whole lines, each reaching the output at
// once, from any thread, never mixed with another thread's lines.
#ifndef TAVRIN_CONSOLE_H_
#define TAVRIN_CONSOLE_H_

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

class Console {
 public:
  // `out` receives the text; each call of Write is one insertion of one
  // string, then a flush.
  explicit Console(std::ostream& out) : out_(out) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes `text` (whole lines) at once, after any other thread's.
  void Write(std::string_view text);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// A stream whose lines go to a Console as each one completes, every
// non-empty line behind `prefix`.
class LineStream : public std::ostream {
 public:
  LineStream(Console& console, std::string prefix);
  ~LineStream() override;  // a last unfinished line is written as it is

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(Console& console, std::string prefix) : console_(console), prefix_(std::move(prefix)) {}
    void FlushPartial();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void Add(const char* s, size_t n);
    Console& console_;
    std::string prefix_;
    std::string line_;
  };
  Buffer buffer_;
};

// `text` with `prefix` before each non-empty line.
std::string Prefixed(std::string_view text, const std::string& prefix);

#endif  // TAVRIN_CONSOLE_H_
