// A test's body run in a child process of its own (forked, not executed):
// for what must not touch the test process (signal dispositions, a crash).
#ifndef TAVRIN_TESTS_IN_CHILD_H_
#define TAVRIN_TESTS_IN_CHILD_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a child process and returns its wait status; the child
// ends with body()'s value as its exit status, and within 20 seconds
// whatever happens.
template <typename F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    alarm(20);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

#endif  // TAVRIN_TESTS_IN_CHILD_H_
