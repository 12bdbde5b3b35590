#include "console.h"

void Console::Write(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  out_ << text;
  out_.flush();
}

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

LineStream::LineStream(Console& console, std::string prefix)
    : std::ostream(nullptr), buffer_(console, std::move(prefix)) {
  rdbuf(&buffer_);
}

LineStream::~LineStream() { buffer_.FlushPartial(); }

void LineStream::Buffer::Add(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    line_.push_back(s[i]);
    if (s[i] == '\n') {
      console_.Write(Prefixed(line_, prefix_));
      line_.clear();
    }
  }
}

void LineStream::Buffer::FlushPartial() {
  if (!line_.empty()) console_.Write(Prefixed(line_, prefix_));
  line_.clear();
}

LineStream::Buffer::int_type LineStream::Buffer::overflow(int_type c) {
  if (c != traits_type::eof()) {
    char ch = traits_type::to_char_type(c);
    Add(&ch, 1);
  }
  return traits_type::not_eof(c);
}

std::streamsize LineStream::Buffer::xsputn(const char* s, std::streamsize n) {
  Add(s, static_cast<size_t>(n));
  return n;
}
