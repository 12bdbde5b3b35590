// An output buffer that records every piece of output that reaches it, for
// checking that each line is written in one piece.
#ifndef TAVRIN_TESTS_OUTPUT_PIECES_H_
#define TAVRIN_TESTS_OUTPUT_PIECES_H_

#include <streambuf>
#include <string>
#include <vector>

class Pieces : public std::streambuf {
 public:
  std::vector<std::string> pieces;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pieces.emplace_back(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    pieces.emplace_back(1, traits_type::to_char_type(c));
    return c;
  }
};

#endif  // TAVRIN_TESTS_OUTPUT_PIECES_H_
