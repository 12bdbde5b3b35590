/*
 * Writes text to a stream or descriptor and, on a terminal, keeps one status line below it. A
 * write there erases the status, adds the escaped text and redraws the status, sent as one string
 * under mu_; elsewhere the text goes out unchanged and without colour. Ask() gets the status text
 * before mu_ is taken, and Redraw() decides under it whether to draw. A ticker thread refreshes
 * the line until StopStatus joins it. LineStream sits on top, gathering bytes into prefixed lines
 * that each reach the console in one write.
 */
#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "files.h"
#include "utf8.h"

namespace {

// Erases the line the cursor is on and goes to its start.
constexpr char kEraseLine[] = "\r\x1b[K";
// Both the shortest time between unforced draws and the ticker's wait.
constexpr double kRedrawSeconds = 0.1;
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kColourOff[] = "\x1b[0m";

// Calls `f(piece, colour)` for the pieces of `text` in order: the bytes of
// each span with its colour, those between with nullptr.
template <typename F>
void ForEachPiece(std::string_view text, const std::vector<StyledText::Span>& spans, F f) {
  size_t at = 0;
  for (const StyledText::Span& span : spans) {
    // Clamping keeps the pieces in order, inside the text and without overlap. For "abcdef" with
    // spans 1-3 and 2-5 the pieces are "a", "bc", "de" and "f": the earlier span keeps the shared
    // byte.
    const size_t begin = std::min(std::max(span.begin, at), text.size());
    const size_t end = std::min(std::max(span.end, begin), text.size());
    if (begin > at) f(text.substr(at, begin - at), nullptr);
    if (end > begin) f(text.substr(begin, end - begin), &span.colour);
    at = end;
  }
  if (at < text.size()) f(text.substr(at), nullptr);
}


// Blocks of East Asian scripts, fullwidth forms and emoji, counted as two columns.
bool Wide(uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFD);
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    // No valid sequence starts here: one byte is shown in hexadecimal and skipped, so the loop
    // always moves on.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      i += 1;
      continue;
    }
    if (cp == '\n' || (cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0)) {
      out.append(text.substr(i, len));
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += len;
  }
  return out;
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) len = 1;
    width += Wide(cp) ? 2 : 1;
    i += len;
  }
  return width;
}

// Cuts between code points, never inside one. "a示例" at 4 columns gives "a示", 3 wide, as the next
// character would make 5.
std::string CutToWidth(std::string_view text, int columns) {
  int width = 0;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) len = 1, cp = 0;
    int w = Wide(cp) ? 2 : 1;
    if (width + w > columns) break;
    width += w;
    i += len;
  }
  return std::string(text.substr(0, i));
}

bool ColourAllowed(const char* noColor) { return noColor == nullptr || *noColor == '\0'; }

// A line wider than the terminal, as after the window was narrowed, takes several rows. Width 100
// in 40 columns is (100 + 39) / 40 = 3 rows, so the cursor goes up 2 and everything below is
// cleared. Here `rows` is at least 2, so the count to go up is never 0.
std::string EraseStatusBytes(int shownWidth, int columns) {
  if (columns <= 0 || shownWidth <= columns) return kEraseLine;
  int rows = (shownWidth + columns - 1) / columns;
  return "\r\x1b[" + std::to_string(rows - 1) + "A\x1b[J";
}

Console::Console(std::ostream& out, Env* env) : out_(&out), env_(env) {}
Console::Console(std::ostream& out, Terminal terminal, Env* env)
    : out_(&out), terminal_(std::move(terminal)), env_(env) {}
Console::Console(int fd, Terminal terminal, Env* env)
    : fd_(fd), terminal_(std::move(terminal)), env_(env) {}
Console::Console(std::ostream* out, Terminal terminal, Env* env)
    : out_(out),
      fd_(out == nullptr ? STDOUT_FILENO : -1),
      terminal_(std::move(terminal)),
      env_(env) {}

// The ticker runs on this object, so it must be joined before the members go.
Console::~Console() { StopStatus(); }

void Console::Emit(const std::string& bytes) {
  if (bytes.empty()) return;
  if (out_ == nullptr) {
    WriteAll(fd_, bytes);
    return;
  }
  // A stream that failed once would drop all later output without this.
  out_->clear();
  *out_ << bytes;
  out_->flush();
}

void Console::Write(std::string_view text) { Put(text); }

void Console::Write(const StyledText& text) { Put(text.text, text.spans); }

std::string Console::ForTerminal(std::string_view text,
                                 const std::vector<StyledText::Span>& spans) const {
  if (!terminal_.colour || spans.empty()) return EscapeForTerminal(text);
  std::string out;
  ForEachPiece(text, spans, [&](std::string_view piece, const Colour* colour) {
    if (colour == nullptr) {
      out += EscapeForTerminal(piece);
      return;
    }
    const char* on = *colour == Colour::kGreen ? kGreen : kRed;
    // Each row's colour ends on it: a line break never carries one.
    size_t pos = 0;
    while (pos < piece.size()) {
      size_t nl = piece.find('\n', pos);
      size_t end = nl == std::string_view::npos ? piece.size() : nl;
      // Escaping comes first and the colour codes are added round the result; the other way round
      // they would be escaped too.
      if (end > pos) out += on + EscapeForTerminal(piece.substr(pos, end - pos)) + kColourOff;
      if (nl == std::string_view::npos) break;
      out += '\n';
      pos = nl + 1;
    }
  });
  return out;
}

void Console::Put(std::string_view text, const std::vector<StyledText::Span>& spans) {
  if (text.empty()) return;
  if (!terminal_.on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (out_ == nullptr) {
      WriteAll(fd_, text);
    } else {
      out_->clear();
      *out_ << text;
      out_->flush();
    }
    return;
  }
  // Asked before locking: Ask() takes mu_ itself, which is not recursive, and the status source is
  // to run without it held.
  const Asked asked = Ask();
  const std::string shown = ForTerminal(text, spans);
  std::lock_guard<std::mutex> lock(mu_);
  std::string bytes = Erase(asked.columns);
  bytes += shown;
  bytes += Redraw(asked, false);
  Emit(bytes);
}

int Console::Columns() const {
  int columns = terminal_.columns ? terminal_.columns() : 0;
  return columns > 0 ? columns : 80;
}

Console::Asked Console::Ask() {
  std::shared_ptr<const StatusSource> status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The shared copy keeps the source alive while it is called, even if StopStatus drops status_
    // meanwhile.
    status = status_;
  }
  Asked asked;
  asked.columns = Columns();
  if (!status) return asked;
  asked.has = true;
  // One column short of the edge, so that the line never wraps.
  const int room = asked.columns - 1;
  std::string text = EscapeForTerminal((*status)(room));
  // EscapeForTerminal lets newlines through, but the status must stay on one row. The cut comes
  // last because escaping widens the text: one ESC byte becomes four columns.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  asked.text = CutToWidth(text, room);
  return asked;
}

// Forgets the drawn line and returns the bytes that remove it, so the caller must emit them. mu_
// must be held, as for Redraw.
std::string Console::Erase(int columns) {
  if (shown_.empty()) return "";
  std::string bytes = EraseStatusBytes(shownWidth_, columns);
  shown_.clear();
  shownWidth_ = 0;
  drawnColumns_ = columns;
  return bytes;
}

std::string Console::Redraw(const Asked& asked, bool force) {
  // Stopped since it was asked, or never set.
  if (!status_ || !asked.has) return "";
  const int columns = asked.columns;
  // A line drawn at another width is drawn anew at once.
  if (!shown_.empty() && columns != drawnColumns_) force = true;
  const double now = env_->NowSeconds();
  // At most 10 draws a second; a line erased for a write waits for the
  // ticker when the last draw was too recent.
  if (!force && lastDraw_ >= 0 && now - lastDraw_ < kRedrawSeconds) return "";
  // An unchanged line costs no output. After an erase shown_ is empty, so the same text is drawn
  // again.
  if (!force && asked.text == shown_) return "";
  std::string bytes = Erase(columns) + asked.text;
  shown_ = asked.text;
  shownWidth_ = DisplayWidth(asked.text);
  drawnColumns_ = columns;
  lastDraw_ = now;
  return bytes;
}

void Console::SetStatus(StatusSource status) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!terminal_.on || status_) return;
    status_ = std::make_shared<const StatusSource>(std::move(status));
  }
  const Asked asked = Ask();
  // Held while the thread starts, so StopStatus cannot look at ticker_ before it is set. The new
  // thread's first Ask() waits until this function is done.
  std::lock_guard<std::mutex> lock(mu_);
  Emit(Redraw(asked, true));
  // No thread for the redraws: the line follows the written lines only.
  (void)env_->StartThread([this] { Tick(); }, &ticker_);
}

void Console::Tick() {
  for (;;) {
    const Asked asked = Ask();
    std::unique_lock<std::mutex> lock(mu_);
    // Tested after Ask(), since the stop may have come while the source ran. The wait below
    // releases mu_, so writers are not held up between draws.
    if (stopping_) return;
    Emit(Redraw(asked, false));
    if (wake_.wait_for(lock, std::chrono::duration<double>(kRedrawSeconds),
                       [this] { return stopping_; })) {
      return;
    }
  }
}

void Console::StopStatus() {
  std::thread ticker;
  const int columns = Columns();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    status_ = nullptr;
    if (!shown_.empty()) Emit(Erase(columns));
    // Moved out under the lock, so a second call, such as the destructor's, finds nothing to join.
    // The join itself must follow the unlock: Tick needs mu_ to see stopping_ and return.
    ticker = std::move(ticker_);
  }
  wake_.notify_all();
  if (ticker.joinable()) ticker.join();
}

// Empty lines get no prefix: "a\n\nb" with "> " becomes "> a\n\n> b".
std::string Prefixed(std::string_view text, const std::string& prefix) {
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + prefix.size() * 8);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (text[pos] != '\n') out += prefix;
    out.append(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// A line may be split over several pieces, so lineStart is carried from one to the next: with "ok"
// green in "ok 1\n" the prefix comes once, before "ok". Rebuilding through Plain and In places the
// spans anew behind the prefixes.
StyledText Prefixed(const StyledText& text, const std::string& prefix) {
  if (prefix.empty()) return text;
  StyledText out;
  out.text.reserve(text.text.size() + prefix.size() * 8);
  bool lineStart = true;
  ForEachPiece(text.text, text.spans, [&](std::string_view piece, const Colour* colour) {
    size_t pos = 0;
    while (pos < piece.size()) {
      if (lineStart && piece[pos] != '\n') out.Plain(prefix);
      size_t nl = piece.find('\n', pos);
      size_t end = nl == std::string_view::npos ? piece.size() : nl + 1;
      if (colour != nullptr) {
        out.In(*colour, piece.substr(pos, end - pos));
      } else {
        out.Plain(piece.substr(pos, end - pos));
      }
      lineStart = nl != std::string_view::npos;
      pos = end;
    }
  });
  return out;
}

// Only a LineStream keeps the colours; another stream gets the bare text.
std::ostream& operator<<(std::ostream& out, const StyledText& text) {
  if (auto* lines = dynamic_cast<LineStream*>(&out)) {
    lines->Put(text);
    return out;
  }
  return out << text.text;
}

LineStream::LineStream(Console& console, std::string prefix)
    : std::ostream(nullptr), buffer_(console, std::move(prefix)) {
  // The base is constructed before buffer_, so it starts with no buffer, which sets badbit;
  // rdbuf() attaches the buffer and clears the state.
  rdbuf(&buffer_);
}

LineStream::~LineStream() { buffer_.FlushPartial(); }

void LineStream::Put(const StyledText& text) {
  ForEachPiece(text.text, text.spans, [&](std::string_view piece, const Colour* colour) {
    buffer_.Add(piece.data(), piece.size(), colour);
  });
}

// Takes bytes one at a time and writes at each newline. A span's offset is line.size() before the
// byte is added: green "ok" at the start opens span 0-1, then widens it to 0-2. Newlines are left
// out of spans. line_ has no lock, so threads must not share one LineStream unguarded.
void LineStream::Buffer::Add(const char* s, size_t n, const Colour* colour) {
  for (size_t i = 0; i < n; ++i) {
    std::string& line = line_.text;
    if (colour != nullptr && s[i] != '\n') {
      std::vector<StyledText::Span>& spans = line_.spans;
      if (!spans.empty() && spans.back().end == line.size() && spans.back().colour == *colour) {
        ++spans.back().end;
      } else {
        spans.push_back({line.size(), line.size() + 1, *colour});
      }
    }
    line.push_back(s[i]);
    if (s[i] == '\n') {
      console_.Write(Prefixed(line_, prefix_));
      line_.text.clear();
      line_.spans.clear();
    }
  }
}

// Clears the line as well, so a repeated call writes nothing.
void LineStream::Buffer::FlushPartial() {
  if (!line_.text.empty()) console_.Write(Prefixed(line_, prefix_));
  line_.text.clear();
  line_.spans.clear();
}

// eof as the argument adds no byte, and not_eof() makes the result differ from eof, which would
// mean failure.
LineStream::Buffer::int_type LineStream::Buffer::overflow(int_type c) {
  if (c != traits_type::eof()) {
    char ch = traits_type::to_char_type(c);
    Add(&ch, 1, nullptr);
  }
  return traits_type::not_eof(c);
}

std::streamsize LineStream::Buffer::xsputn(const char* s, std::streamsize n) {
  Add(s, static_cast<size_t>(n), nullptr);
  return n;
}
