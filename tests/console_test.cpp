#include "console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

// Records every piece of output that reaches it.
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

TEST(Console, EveryLineIsOneWrite) {
  Pieces sink;
  std::ostream raw(&sink);
  Console console(raw);
  {
    LineStream out(console, "");
    out << "第 " << 3 << " 个" << "\n" << "\nx" << 1.5 << "\n" << "unfinished";
  }
  EXPECT_EQ(sink.pieces, (std::vector<std::string>{"第 3 个\n", "\n", "x1.5\n", "unfinished"}));
}

TEST(Console, MarkedLines) {
  EXPECT_EQ(Prefixed("a\n\nb\n", "[2/9] "), "[2/9] a\n\n[2/9] b\n");
}

TEST(Console, EscapesOnATerminalOnly) {
  EXPECT_EQ(EscapeForTerminal("ok 中文\n\x1b[2J\r\t\x07\x7f\xc2\x9b\xff"),
            "ok 中文\n\\x1b[2J\\r\\t\\x07\\x7f\\u009b\\xff");
  std::ostringstream pipe, tty;
  Console plain(pipe);
  plain.Write("\x1b]0;t\x07\n");
  EXPECT_EQ(pipe.str(), "\x1b]0;t\x07\n");
  Console::Terminal t;
  t.on = true;
  Console terminal(tty, t);
  terminal.Write("\x1b]0;t\x07\n");
  EXPECT_EQ(tty.str(), "\\x1b]0;t\\x07\n");
  EXPECT_EQ(DisplayWidth("a中b"), 4);
  EXPECT_EQ(CutToWidth("a中b", 2), "a");
  EXPECT_EQ(CutToWidth("a中b", 3), "a中");
  EXPECT_EQ(CutToWidth("abc", 9), "abc");
}

}  // namespace
