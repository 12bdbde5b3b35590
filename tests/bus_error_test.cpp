#include "bus_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "in_child.h"
#include "temp_dir.h"

namespace {

// Whether a child's wait status is that of a process a bus error ended:
// by the signal's default action, or (under the address sanitizer, whose
// handler was there before ours) by the sanitizer's report; never by its
// own exit (it returns 2 or 3 when it went on).
bool EndedByBusError(int status) {
#if defined(__SANITIZE_ADDRESS__)
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2 &&
         WEXITSTATUS(status) != 3;
#else
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
#endif
}

// A page of a file mapped shared, then the file cut to nothing: the page
// lies past its end.
class CutShortMapping {
 public:
  explicit CutShortMapping(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    size_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    page_ = static_cast<volatile unsigned char*>(p);
    page_[0] = 7;  // mapped, and read well while the file covers it
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
  }
  ~CutShortMapping() {
    ::munmap(const_cast<unsigned char*>(page_), size_);
    ::close(fd_);
  }
  volatile unsigned char* page() const { return page_; }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  volatile unsigned char* page_ = nullptr;
};

TEST(BusError, ATouchPastTheEndOfAMappedFileIsCaughtAndTheThreadGoesOn) {
  TempDir dir;
  CutShortMapping mapping(dir.File("index"));
  volatile unsigned char* page = mapping.page();
  int reached = 0;
  auto read = [&] {
    reached = 1;
    reached += page[0];  // raises SIGBUS
    reached = 100;
  };
  auto write = [&] { page[10] = 1; };
  for (int round = 0; round < 3; ++round) {  // caught every time, not once
    reached = 0;
    EXPECT_FALSE(CatchingBusError(read));
    EXPECT_EQ(reached, 1);
    EXPECT_FALSE(CatchingBusError(write));
  }
  // A call that raises nothing returns as called, inside another's too.
  int calls = 0;
  auto inner = [&] { ++calls; };
  auto outer = [&] {
    EXPECT_TRUE(CatchingBusError(inner));
    EXPECT_FALSE(CatchingBusError(read));  // the inner one's own
    ++calls;
  };
  EXPECT_TRUE(CatchingBusError(outer));
  EXPECT_EQ(calls, 2);
}

// Outside a call made through it, or sent by a process rather than raised
// by an access, a bus error ends the process as it always did.
TEST(BusError, OthersEndTheProcess) {
  TempDir dir;
  const int outside = InChild([&] {
    auto nothing = [] {};
    CatchingBusError(nothing);  // the handler installed
    CutShortMapping mapping(dir.File("index"));
    return mapping.page()[0] == 255 ? 2 : 3;
  });
  EXPECT_TRUE(EndedByBusError(outside)) << outside;

  const int sent = InChild([] {
    auto sendIt = [] { ::kill(::getpid(), SIGBUS); };
    CatchingBusError(sendIt);
    return 3;
  });
  EXPECT_TRUE(EndedByBusError(sent)) << sent;
}

// A process started with SIGBUS ignored ignores one sent to it, as
// before, and still catches the faults of its calls afterwards.
TEST(BusError, AnIgnoredSignalSentLeavesTheCatchInPlace) {
  TempDir dir;
  const int status = InChild([&] {
    ::signal(SIGBUS, SIG_IGN);
    auto sendIt = [] { ::kill(::getpid(), SIGBUS); };
    if (!CatchingBusError(sendIt)) return 2;  // ignored: the call returned
    ::kill(::getpid(), SIGBUS);
    CutShortMapping mapping(dir.File("index"));
    volatile unsigned char* page = mapping.page();
    auto read = [&] { (void)page[0]; };
    return CatchingBusError(read) ? 3 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
