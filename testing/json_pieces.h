// Bytes for the JSON reader that arrive in pieces of a fixed size, for
// checking that no reading rule depends on where a piece ends.
#ifndef TAVRIN_TESTING_JSON_PIECES_H_
#define TAVRIN_TESTING_JSON_PIECES_H_

#include <string>
#include <string_view>

#include "json_source.h"

class JsonPieces : public json::ByteSource {
 public:
  JsonPieces(std::string text, size_t size) : text_(std::move(text)), size_(size) {}

 protected:
  bool More(std::string* to) override {
    if (at_ >= text_.size()) return false;
    to->append(text_, at_, size_);
    at_ += size_;
    return true;
  }

 private:
  std::string text_;
  size_t size_;
  size_t at_ = 0;
};

#endif  // TAVRIN_TESTING_JSON_PIECES_H_
