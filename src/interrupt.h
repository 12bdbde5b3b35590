// Interrupts (SIGINT, SIGTERM, SIGHUP) during the batch loop, the
// terminal's changes of size (SIGWINCH), and the process's resumptions
// after a stop (SIGCONT: Ctrl-Z then fg or bg, SIGSTOP then SIGCONT).
//
// Until Arm() the signals keep their default action: the process ends at
// once. After it, the first signal is noted and the run winds down (the
// request or sleep in progress is cut short); a second SIGINT or SIGTERM
// ends the process at once with the signal's default action. A hang-up is
// one event however many SIGHUPs arrive (the shell passes the terminal's
// on, and the kernel sends another when the session leader goes): SIGHUP
// never ends an armed process. Calls that a signal interrupts are resumed
// (SA_RESTART); Sleep is cut short all the same.
//
// Every function may be called from any thread.
#ifndef TAVRIN_INTERRUPT_H_
#define TAVRIN_INTERRUPT_H_

namespace interrupt {

void Arm();
// True once a signal was noted.
bool Requested();
// The signal noted, or 0.
int SignalNumber();
// Sleeps `seconds`; false when an interrupt came before or during it.
bool Sleep(double seconds);

// Notes each SIGWINCH from now on (the handler only counts; nothing blocks).
void WatchResize();
// How many SIGWINCH were noted: a change means the terminal's width must be
// read again.
unsigned Resizes();

// Notes each SIGCONT from now on (the handler only counts; the signal's own
// effect, continuing the process, is the kernel's and stays).
void WatchResumes();
// How many SIGCONT were noted: a change means the process was stopped
// (or was told to continue) since the last look, and time measured across
// it includes the time stopped.
unsigned Resumes();

}  // namespace interrupt

#endif  // TAVRIN_INTERRUPT_H_
