/*
 * Serves the reader from a window of bytes, view_ from pos_ on, and counts lines as bytes are
 * consumed. Fill refills the window through More; Skip advances it.
 */
#include "json_source.h"

#include <algorithm>
#include <cstring>

namespace json {

bool ByteSource::Fill(size_t atLeast) {
  if (whole_) return view_.size() - pos_ >= atLeast;
  // Drops what was read, but the last byte (for Unget).
  if (pos_ > 1) {
    // With pos_ 5, four bytes go and the last one read moves to index 0.
    buf_.erase(0, pos_ - 1);
    pos_ = 1;
  }
  while (buf_.size() - pos_ < atLeast && !ended_) {
    if (!More(&buf_)) ended_ = true;
  }
  // Erasing and appending can move or resize the buffer, so the view is taken anew.
  view_ = buf_;
  return buf_.size() - pos_ >= atLeast;
}

void ByteSource::Skip(size_t n) {
  const char* from = view_.data() + pos_;
  const char* to = from + n;
  for (const char* q = from;
       (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(to - q)))) != nullptr;
       ++q) {
    ++line_;
    lineStart_ = consumed_ + static_cast<uint64_t>(q - from) + 1;
  }
  pos_ += n;
  consumed_ += n;
}

void ByteSource::Unget() {
  if (pos_ > 0) --pos_, --consumed_;
}

size_t ByteSource::PeekInto(char* out, size_t n) {
  Fill(n);
  size_t have = std::min(n, view_.size() - pos_);
  std::memcpy(out, view_.data() + pos_, have);
  return have;
}

std::string ByteSource::Where(const Position& p) {
  return "line " + std::to_string(p.line) + ", column " +
         std::to_string(p.consumed - p.lineStart + 1);
}

}  // namespace json
