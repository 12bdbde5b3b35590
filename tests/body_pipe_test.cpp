#include "body_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fake_env.h"

namespace {

// The pieces arrive whole and in order, and the consumer has returned by
// the time Close does.
TEST(BodyPipe, HandsOverEveryPieceInOrder) {
  BodyPipe pipe(Env::Default());
  std::string read;
  bool returned = false;
  ASSERT_TRUE(pipe.Start([&] {
                std::string piece;
                while (pipe.Pull(&piece)) {
                  read += piece + "|";
                  piece.clear();
                }
                returned = true;
              }).ok());
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i);
    ASSERT_TRUE(pipe.Push(piece).ok());
    sent += piece + "|";
  }
  pipe.Close();
  EXPECT_TRUE(returned);
  EXPECT_EQ(read, sent);
}

// A consumer that has not read yet holds the producer back after kPieces
// pieces: however long it waits, no more are taken.
TEST(BodyPipe, AtMostKPiecesWait) {
  BodyPipe pipe(Env::Default());
  std::atomic<size_t> pushed{0};
  size_t pushedAtFirstPull = 0;
  size_t pulled = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool allPushed = false;
  ASSERT_TRUE(pipe.Start([&] {
                {
                  // Gives the producer every chance to run ahead (bounded).
                  std::unique_lock<std::mutex> lock(mu);
                  cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return allPushed; });
                }
                pushedAtFirstPull = pushed.load();
                std::string piece;
                while (pipe.Pull(&piece)) ++pulled;
              }).ok());
  const size_t total = 4 * BodyPipe::kPieces;
  for (size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(pipe.Push("x").ok());
    ++pushed;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    allPushed = true;
    cv.notify_all();
  }
  pipe.Close();
  EXPECT_LE(pushedAtFirstPull, BodyPipe::kPieces);
  EXPECT_EQ(pulled, total);
}

// A consumer that stops after its first piece never holds the producer
// back again: the rest is dropped and every Push returns.
TEST(BodyPipe, ConsumerThatStopsEarly) {
  BodyPipe pipe(Env::Default());
  std::string first;
  ASSERT_TRUE(pipe.Start([&] { pipe.Pull(&first); }).ok());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pipe.Push("piece").ok());
  pipe.Close();
  EXPECT_EQ(first, "piece");
}

// The pipe's thread is the Env's: when none can be started, Start fails,
// the work never runs, and closing returns at once.
TEST(BodyPipe, NoThreadNoWork) {
  FakeEnv env;
  env.Fail(FakeEnv::Call::kStartThread, 1, EAGAIN);
  BodyPipe pipe(&env);
  bool ran = false;
  Status s = pipe.Start([&] { ran = true; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.failure(), "out of memory");
  pipe.Close();
  EXPECT_FALSE(ran);
  EXPECT_EQ(env.Calls(FakeEnv::Call::kStartThread), 1);
}

// A producer that stops early (or never starts) closes the pipe: the
// consumer gets what was pushed, then the end. Destroying the pipe
// closes it too.
TEST(BodyPipe, ProducerThatStopsEarly) {
  for (bool destroyOnly : {false, true}) {
    std::string read;
    int ends = 0;
    {
      BodyPipe pipe(Env::Default());
      ASSERT_TRUE(pipe.Start([&] {
                    std::string piece;
                    while (pipe.Pull(&piece)) {
                    }
                    read = piece;
                    ++ends;
                  }).ok());
      ASSERT_TRUE(pipe.Push("ab").ok());
      ASSERT_TRUE(pipe.Push("c").ok());
      if (!destroyOnly) {
        pipe.Close();
        pipe.Close();
        EXPECT_EQ(ends, 1);
      }
    }
    EXPECT_EQ(read, "abc") << destroyOnly;
    EXPECT_EQ(ends, 1) << destroyOnly;
  }
  BodyPipe unused(Env::Default());
  unused.Close();
}

}  // namespace
