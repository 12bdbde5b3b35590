// A bus error (SIGBUS) caught where a file mapped into memory was cut short
// under the process: a read or write of a page past the file's new end
// raises it (SQLite maps the history's shared-memory index, which another
// program may truncate). Without this, the process ends at once.
//
// Only a plain call into C code, one that owns nothing C++ would destroy,
// may be run so: a call that raised the signal is abandoned midway, so
// whatever it was using (locks, handles, memory) must never be used again;
// a mutex it held stays held for good, so it must hold none that code
// outside the abandoned object needs.
// Only the kernel's own bus errors are caught, never one sent by a process
// (kill -BUS is handled as before: by default the process ends).
//
// Thread-safety: any thread; each thread catches its own. The handler is
// installed for the whole process on first use; a bus error raised outside
// such a call is handled as it was before the installation (the previous
// handler, or the default action: the process ends), and from then on no
// call catches one.
#ifndef TAVRIN_BUS_ERROR_H_
#define TAVRIN_BUS_ERROR_H_

// Runs `call(arg)`: true when it returned, false when it raised a bus
// error and was abandoned.
bool CallCatchingBusError(void (*call)(void*), void* arg);

// The same for a callable taken by reference (a lambda whose captures are
// references or plain values).
template <typename F>
bool CatchingBusError(F& f) {
  return CallCatchingBusError([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

#endif  // TAVRIN_BUS_ERROR_H_
