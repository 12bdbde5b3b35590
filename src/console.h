// The program's standard output: whole lines, each reaching the output at
// once, from any thread, never mixed with another thread's lines. On a
// terminal it also keeps a live status line at the bottom, and shows the
// control characters of the texts it writes escaped.
#ifndef TAVRIN_CONSOLE_H_
#define TAVRIN_CONSOLE_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

class Console {
 public:
  // Where the text goes, and whether it is a terminal (and how wide: 0
  // when unknown).
  struct Terminal {
    bool on = false;
    std::function<int()> columns;
  };

  // `out` receives the text; each output is one insertion of one string,
  // then a flush.
  explicit Console(std::ostream& out);
  Console(std::ostream& out, Terminal terminal);
  ~Console();  // erases the status line; nothing of it remains
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes `text` (whole lines) at once, after any other thread's. On a
  // terminal the status line is erased first and drawn again below, and
  // control characters in `text` are shown escaped.
  void Write(std::string_view text);

  // On a terminal, `status` is asked for the status line's text and the
  // line redrawn, at most 10 times a second, until StopStatus. Elsewhere
  // nothing happens.
  void SetStatus(std::function<std::string()> status);
  // Erases the status line and stops redrawing it.
  void StopStatus();

 private:
  void Tick();
  std::string Fit(const std::string& status) const;
  // Under mu_: the bytes that draw the status line anew (empty when it is
  // unchanged or too recent).
  std::string Redraw(bool force);

  std::mutex mu_;
  std::ostream& out_;
  Terminal terminal_;
  std::function<std::string()> status_;
  std::string shown_;       // the status line on the screen; empty: none
  double lastDraw_ = -1;    // monotonic seconds
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread ticker_;
};

// `text` with the control characters that could drive a terminal (all
// below U+0020 but the line feed, DEL, the C1 controls) and bytes outside
// well-formed UTF-8 shown as escapes: \r, \t, \x1b, \u009b, \xff.
std::string EscapeForTerminal(std::string_view text);

// Display columns of `text` (UTF-8): East Asian wide characters take two.
int DisplayWidth(std::string_view text);

// The longest beginning of `text`, in whole characters, that fits in
// `columns` display columns.
std::string CutToWidth(std::string_view text, int columns);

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
