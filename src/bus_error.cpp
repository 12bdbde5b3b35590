#include "bus_error.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace {

// Where the call of this thread under way returns to on a bus error.
thread_local sigjmp_buf* t_target = nullptr;

struct sigaction g_previous;

void OnBusError(int sig, siginfo_t* info, void* context) {
  sigjmp_buf* target = t_target;
  // si_code > 0: raised by the kernel for this thread's own access (kill
  // and sigqueue give SI_USER, SI_QUEUE, ... which are not above 0).
  if (target != nullptr && info != nullptr && info->si_code > 0) {
    t_target = nullptr;
    siglongjmp(*target, 1);
  }
  if (info != nullptr && info->si_code > 0) {
    // A fault outside our calls: raised again on return, it meets the
    // disposition there was before ours (the kernel ends the process for a
    // fault whose signal is ignored).
    sigaction(SIGBUS, &g_previous, nullptr);
    return;
  }
  // Sent by a process: handled as before ours, which stays installed.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler == SIG_DFL) {
    sigaction(SIGBUS, &g_previous, nullptr);
    raise(SIGBUS);
  } else if (g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  }
}

void Install() {
  struct sigaction a {};
  a.sa_sigaction = &OnBusError;
  sigemptyset(&a.sa_mask);
  // SA_NODEFER: leaving the handler by siglongjmp (which does not restore
  // the mask: sigsetjmp(…, 0)) leaves SIGBUS unblocked.
  a.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGBUS, &a, &g_previous);
}

}  // namespace

bool CallCatchingBusError(void (*call)(void*), void* arg) {
  static std::once_flag installed;
  std::call_once(installed, Install);
  sigjmp_buf here;
  sigjmp_buf* const outer = t_target;
  if (sigsetjmp(here, 0) != 0) {
    t_target = outer;
    return false;
  }
  t_target = &here;
  call(arg);
  t_target = outer;
  return true;
}
