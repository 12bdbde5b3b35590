// Interrupts (SIGINT, SIGTERM, SIGHUP) during the batch loop.
//
// Until Arm() the signals keep their default action: the process ends at
// once. After it, the first signal is noted and the run winds down (the
// request or sleep in progress is cut short); a second one ends the process
// at once with the signal's default action.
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

}  // namespace interrupt

#endif  // TAVRIN_INTERRUPT_H_
