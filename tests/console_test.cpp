#include "console.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fake_env.h"
#include "output_pieces.h"
#include "status_line.h"

namespace {

TEST(Console, EveryLineIsOneWrite) {
  Pieces sink;
  std::ostream raw(&sink);
  Console console(raw, Env::Default());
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
  Console plain(pipe, Env::Default());
  plain.Write("\x1b]0;t\x07\n");
  EXPECT_EQ(pipe.str(), "\x1b]0;t\x07\n");
  Console::Terminal t;
  t.on = true;
  Console terminal(tty, t, Env::Default());
  terminal.Write("\x1b]0;t\x07\n");
  EXPECT_EQ(tty.str(), "\\x1b]0;t\\x07\n");
  EXPECT_EQ(DisplayWidth("a中b"), 4);
  EXPECT_EQ(CutToWidth("a中b", 2), "a");
  EXPECT_EQ(CutToWidth("a中b", 3), "a中");
  EXPECT_EQ(CutToWidth("abc", 9), "abc");
}

// The coloured parts of a StyledText: in colour on a terminal that takes
// colour, each colour ended on its row, the text inside still escaped; on a
// terminal without colour, escaped alone; elsewhere the text byte for byte.
TEST(ConsoleColour, OnlyOnATerminalThatTakesIt) {
  StyledText text;
  text.In(Colour::kGreen, "✓").Plain(" ok\n");
  text.In(Colour::kRed, "✗ bad \x1b[2J\nreason").Plain(" end\n");
  struct Case {
    bool on, colour;
    std::string bytes;
  } cases[] = {
      {true, true,
       "\x1b[32m✓\x1b[0m ok\n\x1b[31m✗ bad \\x1b[2J\x1b[0m\n\x1b[31mreason\x1b[0m end\n"},
      {true, false, "✓ ok\n✗ bad \\x1b[2J\nreason end\n"},
      {false, true, "✓ ok\n✗ bad \x1b[2J\nreason end\n"},
      {false, false, "✓ ok\n✗ bad \x1b[2J\nreason end\n"},
  };
  for (const Case& c : cases) {
    Console::Terminal t;
    t.on = c.on;
    t.colour = c.colour;
    std::ostringstream out;
    Console console(out, t, Env::Default());
    console.Write(text);
    EXPECT_EQ(out.str(), c.bytes) << c.on << c.colour;
  }
  EXPECT_TRUE(ColourAllowed(nullptr));
  EXPECT_TRUE(ColourAllowed(""));
  EXPECT_FALSE(ColourAllowed("1"));
  EXPECT_FALSE(ColourAllowed("0"));  // any value
}

// Through a LineStream the colours stay on their bytes, behind the plain
// prefix, each line one write; any other stream gets the text alone.
TEST(ConsoleColour, LineStreamKeepsTheColours) {
  StyledText text;
  text.Plain("a ").In(Colour::kRed, "✗ x\ny").Plain("\n\n").In(Colour::kGreen, "✓").Plain(" z");
  Pieces sink;
  std::ostream raw(&sink);
  Console::Terminal t;
  t.on = true;
  t.colour = true;
  Console console(raw, t, Env::Default());
  {
    LineStream out(console, "[2/9] ");
    out << "n=" << 1 << " " << text << "\n";
  }
  EXPECT_EQ(sink.pieces,
            (std::vector<std::string>{"[2/9] n=1 a \x1b[31m✗ x\x1b[0m\n", "[2/9] \x1b[31my\x1b[0m\n",
                                      "\n", "[2/9] \x1b[32m✓\x1b[0m z\n"}));
  StyledText prefixed = Prefixed(text, "> ");
  EXPECT_EQ(prefixed.text, "> a ✗ x\n> y\n\n> ✓ z");
  std::ostringstream plain;
  plain << text;
  EXPECT_EQ(plain.str(), text.text);
}

// Whole fields or none, at widths around each field's end (CJK characters
// take two columns, "·" one).
TEST(StatusLine, DropsWholeFieldsFromTheRight) {
  StatusFields f;
  f.done = 3, f.total = 10, f.succeeded = 2, f.failed = 1, f.elapsed = 3;
  f.estimate = true, f.remaining = 7;
  f.parallel = true;
  f.waits = {{false, 7, 5}, {false, 8, 0}, {true, 0, 3}};  // the second is over
  const std::string all =
      "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03 · 预计剩余 0:07 · [8] 等待 0:05 · 下一个 等待 0:03";
  struct Case {
    int columns;
    std::string text;
  } cases[] = {
      {200, all},
      {90, all},
      {89, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03 · 预计剩余 0:07 · [8] 等待 0:05"},
      {71, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03 · 预计剩余 0:07 · [8] 等待 0:05"},
      {70, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03 · 预计剩余 0:07"},
      {55, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03 · 预计剩余 0:07"},
      {54, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03"},
      {39, "进度 3/10 · 成功 2 · 失败 1 · 已用 0:03"},
      {38, "进度 3/10 · 成功 2 · 失败 1"},
      {10, "进度 3/10"},
      {9, "进度 3/10"},
      {8, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusLine(f, c.columns), c.text) << c.columns;
    EXPECT_LE(DisplayWidth(StatusLine(f, c.columns)), c.columns);
  }
  f.parallel = false;
  f.estimate = false;
  f.elapsed = 3725;
  f.waits = {{false, 0, 30}};
  EXPECT_EQ(StatusLine(f, 80), "进度 3/10 · 成功 2 · 失败 1 · 已用 1:02:05 · 等待 0:30");
}

TEST(Console, EraseCoversTheRowsAWideLineWrapsOnto) {
  EXPECT_EQ(EraseStatusBytes(30, 40), "\r\x1b[K");
  EXPECT_EQ(EraseStatusBytes(30, 30), "\r\x1b[K");
  EXPECT_EQ(EraseStatusBytes(31, 30), "\r\x1b[1A\x1b[J");
  EXPECT_EQ(EraseStatusBytes(30, 10), "\r\x1b[2A\x1b[J");
}

// Output that several threads may write while the test reads it.
class LockedSink : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A terminal made narrower under a status line: the rows the old line now
// wraps onto are erased (by the redraw or the next written line, whichever
// comes first), and the line is drawn in the width the terminal has now.
TEST(Console, NarrowerTerminalErasesTheWrappedRows) {
  LockedSink sink;
  std::ostream raw(&sink);
  std::atomic<int> columns{40};
  Console::Terminal t;
  t.on = true;
  t.columns = [&] { return columns.load(); };
  FakeEnv env;  // no redraw is ever due by its clock, which never moves here
  Console console(raw, t, &env);
  console.SetStatus([](int room) {
    return std::string(static_cast<size_t>(std::min(room, 30)), 'a');
  });
  EXPECT_EQ(sink.Text(), std::string(30, 'a'));
  columns = 10;
  console.Write("x\n");
  console.StopStatus();
  std::string out = sink.Text();
  const std::string wrapErase = "\r\x1b[2A\x1b[J";
  ASSERT_EQ(out.rfind(std::string(30, 'a') + wrapErase, 0), 0u) << out;
  EXPECT_EQ(out.find(wrapErase, 31), std::string::npos) << out;
  EXPECT_NE(out.find("x\n"), std::string::npos) << out;
  if (out.compare(30 + wrapErase.size(), 9, std::string(9, 'a')) == 0) {
    // The ticker drew first, at the new width.
    EXPECT_NE(out.find(wrapErase + std::string(9, 'a') + "\r\x1b[Kx\n"), std::string::npos) << out;
  }
}

// The redraws' thread is the Env's; without one the status line is drawn
// once all the same, and erased before the written line.
TEST(Console, StatusLineWithoutATickerThread) {
  LockedSink sink;
  std::ostream raw(&sink);
  Console::Terminal t;
  t.on = true;
  t.columns = [] { return 40; };
  FakeEnv env;
  env.Fail(FakeEnv::Call::kStartThread, 1, EAGAIN);
  Console console(raw, t, &env);
  console.SetStatus([](int) { return std::string("s"); });
  EXPECT_EQ(env.Calls(FakeEnv::Call::kStartThread), 1);
  console.Write("x\n");
  console.StopStatus();
  EXPECT_EQ(sink.Text(), "s\r\x1b[Kx\n") << sink.Text();
}

// The status line stops one column short of the terminal's edge, so that it
// never wraps: at 20 columns the source is given 19, and what it returns
// beyond them is cut, in whole characters, both when the line is first drawn
// and when a written line draws it again (the clock moved past the spacing).
TEST(Console, StatusLineStopsOneColumnShortOfTheEdge) {
  struct Case {
    std::string source;  // what the status source returns, whatever it is given
    std::string drawn;
  } cases[] = {
      {std::string(40, 'a'), std::string(19, 'a')},
      {"进度进度进度进度进度进度", "进度进度进度进度进"},  // 18 columns: one more would take 20
      {std::string(19, 'b'), std::string(19, 'b')},
  };
  for (const Case& c : cases) {
    LockedSink sink;
    std::ostream raw(&sink);
    Console::Terminal t;
    t.on = true;
    t.columns = [] { return 20; };
    FakeEnv env;
    Console console(raw, t, &env);
    std::atomic<int> room{-1};
    console.SetStatus([&](int columns) {
      room = columns;
      return c.source;
    });
    EXPECT_EQ(room.load(), 19);
    EXPECT_EQ(sink.Text(), c.drawn);
    env.Advance(1);
    console.Write("x\n");
    console.StopStatus();
    EXPECT_EQ(sink.Text(), c.drawn + "\r\x1b[Kx\n" + c.drawn + "\r\x1b[K") << c.source;
  }
}

// The status line's source is asked with no lock of the console held: a
// source that waits for another thread's line (as one that takes a lock
// which a writing thread holds would) does not stop the console.
TEST(Console, AsksTheStatusWithoutItsLock) {
  LockedSink sink;
  std::ostream raw(&sink);
  Console::Terminal t;
  t.on = true;
  t.columns = [] { return 40; };
  FakeEnv env;
  Console console(raw, t, &env);
  std::atomic<bool> first{true};
  std::atomic<bool> otherWritten{false};
  std::thread other;
  console.SetStatus([&](int) {
    if (first.exchange(false)) {
      std::promise<void> written;
      std::future<void> done = written.get_future();
      other = std::thread([&console, w = std::move(written)]() mutable {
        console.Write("other\n");
        w.set_value();
      });
      otherWritten = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    return std::string("status");
  });
  console.StopStatus();
  if (other.joinable()) other.join();
  EXPECT_TRUE(otherWritten) << sink.Text();
  EXPECT_NE(sink.Text().find("other\n"), std::string::npos) << sink.Text();
}

// Standard output to a slow reader while signals (whose handler does not
// restart calls) keep interrupting the writing thread: every byte arrives.
TEST(Console, SignalsDuringWritesLoseNothing) {
  constexpr int kLines = 200;
  auto line = [](int i) { return std::to_string(i) + ":" + std::string(3000, 'a' + i % 26) + "\n"; };
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += line(i);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<bool> done{false};
    pthread_t writer = ::pthread_self();
    std::thread burst([&] {
      while (!done) {
        ::pthread_kill(writer, SIGUSR1);
        ::usleep(50);
      }
    });
    {
      Console console(static_cast<std::ostream*>(nullptr), Console::Terminal(), Env::Default());
      for (int i = 0; i < kLines; ++i) console.Write(line(i));
    }
    done = true;
    burst.join();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[997];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    ::usleep(100);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

}  // namespace
