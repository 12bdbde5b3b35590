// tavrin-batch: runs the alphas of alphas.json on the platform with the
// account of account.json, both in the working directory. It takes no
// arguments and reads no input.
//
// Built with TAVRIN_E2E defined it becomes the end-to-end build for tests,
// which differs in one thing only: the platform's root address comes from
// TAVRIN_API_ROOT and, when TAVRIN_CA_FILE names a PEM file, the
// certificates in it are trusted instead of the system's.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "driver.h"
#include "interrupt.h"

int main() {
  // Output that cannot be written is ignored: a reader that went away must
  // not end the run (and lose its results file).
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  DriverOptions options;
  options.out = &std::cout;
  options.pause = interrupt::Sleep;
  options.armInterrupts = interrupt::Arm;
  options.interruptSignal = interrupt::SignalNumber;
  options.client.sleep = interrupt::Sleep;
#ifdef TAVRIN_E2E
  if (const char* root = std::getenv("TAVRIN_API_ROOT"); root != nullptr && *root != '\0') {
    options.client.baseURL = root;
  }
  if (const char* ca = std::getenv("TAVRIN_CA_FILE"); ca != nullptr && *ca != '\0') {
    options.client.caFile = ca;
  }
#endif
  return RunProgram(std::move(options));
}
