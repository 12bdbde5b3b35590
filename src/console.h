// The program's standard output: whole lines, each reaching the output at
// once, from any thread, never mixed with another thread's lines. On a
// terminal it also keeps a live status line at the bottom, shows the
// control characters of the texts it writes escaped, and, when the terminal
// takes colour, shows the coloured parts of a StyledText in colour; any
// other output gets the text alone, byte for byte.
//
// Output that cannot be written (a reader gone, a terminal hung up: EPIPE,
// EIO) is dropped without stopping anything; a signal that arrives during
// a write never costs a byte.
#ifndef TAVRIN_CONSOLE_H_
#define TAVRIN_CONSOLE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include "env.h"
#include "styled_text.h"

class Console {
 public:
  // Whether the output is a terminal, and how wide (0 when unknown).
  struct Terminal {
    bool on = false;
    // Asked at every draw, so that a terminal made narrower is drawn at its
    // new width: on any thread that writes and on the redraw thread, with
    // no lock of the console held, perhaps on several at once (it must be
    // thread-safe).
    std::function<int()> columns;
    // With `on`: StyledText's spans are shown in colour (SGR sequences).
    bool colour = false;
  };

  // `out` receives the text; each output is one insertion of one string,
  // then a flush. The stream's error state is cleared before each. The
  // redraws are spaced on `env`'s monotonic clock.
  explicit Console(std::ostream& out, Env* env);
  Console(std::ostream& out, Terminal terminal, Env* env);
  // Writes to the file descriptor `fd` with write(2): each output is one
  // call, resumed after EINTR and partial writes until all of it is written
  // or the descriptor fails.
  Console(int fd, Terminal terminal, Env* env);
  // `out`, or standard output (descriptor 1) when it is nullptr.
  Console(std::ostream* out, Terminal terminal, Env* env);
  ~Console();  // erases the status line; nothing of it remains
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes `text` (whole lines) at once, after any other thread's. On a
  // terminal the status line is erased first and drawn again below, and
  // control characters in `text` are shown escaped.
  void Write(std::string_view text);
  // The same, with the spans of `text` in colour on a terminal that takes
  // colour (each colour ends before a line break and is opened again after
  // it); elsewhere `text.text` alone.
  void Write(const StyledText& text);

  // On a terminal, `status` is asked for the status line's text, given the
  // display columns it may take, and the line drawn at once and then
  // redrawn, at most 10 times a second, until StopStatus; a change of the
  // terminal's width redraws it at once, erasing the rows the old line
  // wrapped onto. Elsewhere nothing happens. When no thread can be started
  // for the redraws, the line is drawn only along with written lines.
  //
  // `status` is called on the thread of each Write and on the redraw
  // thread, perhaps on several at once (it must be thread-safe), and never
  // with the console's lock held: it may take locks of its own, and even
  // write to this console. Its text is drawn under the lock afterwards, so
  // the console's lock is a leaf: nothing is called while it is held but
  // the output itself and the Env's clock.
  using StatusSource = std::function<std::string(int columns)>;
  void SetStatus(StatusSource status);
  // Erases the status line and stops redrawing it.
  void StopStatus();

 private:
  // A status line as asked, before it is drawn.
  struct Asked {
    int columns = 80;  // the terminal's width when asked
    bool has = false;  // whether there was a status to ask
    std::string text;  // escaped, on one row, cut to columns - 1
  };

  void Tick();
  // Writes `text` whether muted or not, its `spans` in colour when the
  // terminal takes colour.
  void Put(std::string_view text, const std::vector<StyledText::Span>& spans = {});
  // Without mu_: the text to show on the terminal (escaped, and painted).
  std::string ForTerminal(std::string_view text,
                          const std::vector<StyledText::Span>& spans) const;
  // Without mu_: the terminal's width now (80 when unknown).
  int Columns() const;
  // Without mu_: the status line's text now (StatusSource called).
  Asked Ask();
  // Under mu_: the bytes that erase the status line shown (none: "").
  std::string Erase(int columns);
  // Under mu_: the bytes that draw `asked` as the status line (empty when
  // it is unchanged or too recent, and the width the same, or when the
  // status was stopped since).
  std::string Redraw(const Asked& asked, bool force);
  // Under mu_: `bytes` to the output.
  void Emit(const std::string& bytes);

  // Set at construction, read without the lock.
  std::ostream* out_ = nullptr;  // nullptr: fd_
  int fd_ = -1;
  const Terminal terminal_;
  Env* const env_;

  // Guards the rest.
  std::mutex mu_;
  std::shared_ptr<const StatusSource> status_;  // copied out to be called
  std::string shown_;       // the status line on the screen; empty: none
  int shownWidth_ = 0;      // its display columns
  int drawnColumns_ = 0;    // the terminal's width when it was drawn
  double lastDraw_ = -1;    // monotonic seconds
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread ticker_;
};

// `text` with the control characters that could drive a terminal (all
// below U+0020 but the line feed, DEL, the C1 controls) and bytes outside
// well-formed UTF-8 shown as escapes: \r, \t, \x1b, \u009b, \xff.
std::string EscapeForTerminal(std::string_view text);

// Whether colour may be shown, by the value of NO_COLOR (no-color.org: set
// and not empty, none is).
bool ColourAllowed(const char* noColor);

// The bytes that erase a status line `shownWidth` columns wide, drawn from
// the start of the cursor's row, once the terminal is `columns` wide: the
// row, or when the line now wraps, its rows from the first.
std::string EraseStatusBytes(int shownWidth, int columns);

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

  // Adds `text` with its colours (operator<< below calls it).
  void Put(const StyledText& text);

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(Console& console, std::string prefix) : console_(console), prefix_(std::move(prefix)) {}
    void FlushPartial();
    // `n` bytes of `s`, in `colour` when it is not null.
    void Add(const char* s, size_t n, const Colour* colour);

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    Console& console_;
    std::string prefix_;
    StyledText line_;
  };
  Buffer buffer_;
};

// `text` with `prefix` before each non-empty line.
std::string Prefixed(std::string_view text, const std::string& prefix);
// The same, the spans kept on their bytes (the prefix is plain).
StyledText Prefixed(const StyledText& text, const std::string& prefix);

// `text` to `out`: with its colours to a LineStream, its text alone to any
// other stream.
std::ostream& operator<<(std::ostream& out, const StyledText& text);

#endif  // TAVRIN_CONSOLE_H_
