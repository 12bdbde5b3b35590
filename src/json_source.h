// The JSON reader's input, and where in it a byte is (line and column, for
// the reader's failure texts). A source keeps no lock: one thread reads it,
// though a subclass's More may take its pieces from another.
#ifndef TAVRIN_JSON_SOURCE_H_
#define TAVRIN_JSON_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace json {

// Bytes for the reader: a text held whole, or one that arrives in pieces
// (a subclass's More), of which only the unread part is kept.
class ByteSource {
 public:
  ByteSource() = default;
  explicit ByteSource(std::string_view whole) : view_(whole), whole_(true) {}
  virtual ~ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The next byte, or -1 at the end.
  int Peek() {
    if (pos_ == view_.size() && !Fill(1)) return -1;
    return static_cast<unsigned char>(view_[pos_]);
  }
  // The bytes at hand (empty only at the end).
  std::string_view Available() {
    if (pos_ == view_.size()) Fill(1);
    return view_.substr(pos_);
  }
  // Consumes `n` of the bytes at hand.
  void Skip(size_t n);
  // Gives back the byte consumed last.
  void Unget();
  // Copies up to `n` of the next bytes to `out` without consuming them.
  size_t PeekInto(char* out, size_t n);
  // Where the next byte is, to be named later.
  struct Position {
    uint64_t line, lineStart, consumed;
  };
  Position Mark() const { return {line_, lineStart_, consumed_}; }
  // "line L, column C" of the next byte, or of a marked one.
  std::string Where() const { return Where(Mark()); }
  static std::string Where(const Position& p);
  // Why the bytes ended early, when they did (a read failure).
  const std::string& failure() const { return failure_; }

 protected:
  // Appends the next piece to `to`; false at the end (after SetFailure
  // when the bytes could not be had).
  virtual bool More(std::string* to) {
    (void)to;
    return false;
  }
  void SetFailure(std::string f) { failure_ = std::move(f); }

 private:
  bool Fill(size_t atLeast);

  std::string_view view_;
  bool whole_ = false;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  uint64_t consumed_ = 0;
  uint64_t line_ = 1;
  uint64_t lineStart_ = 0;
  std::string failure_;
};

}  // namespace json

#endif  // TAVRIN_JSON_SOURCE_H_
