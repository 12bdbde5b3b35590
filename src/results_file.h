// The results file of a batch.
#ifndef TAVRIN_RESULTS_FILE_H_
#define TAVRIN_RESULTS_FILE_H_

#include <functional>
#include <string>
#include <vector>

#include "env.h"
#include "models.h"
#include "result.h"

// Writes the whole batch, indented, to "<dir>/simulation_results-<unix
// seconds>.json" (dir and missing parents created with 0755, the file with
// 0644) and returns its name. The file is durable and whole when the name
// is returned, and an existing file is never replaced:
// when the name of this second is taken, the next whole second is awaited
// and its name tried, up to 10 times; then the first free name of the form
// "simulation_results-<unix seconds>-<k>.json" (k from 2) is taken. First,
// the temporary files that killed saves left in `dir` are removed
// (RemoveStaleTemporaries). A failure is returned (its text the cause,
// code kIO or kFailed); it never ends the program. The cause is
// "write <name>: <system message>" when no file was named, "sync <name>:
// ..." when the file is there but its directory could not be synced, and
// "sync <directory>: ..." when the file is there but a directory that this
// save created could not be made durable. Nothing is printed. The
// seconds, the wait for the next one and the system calls are `env`'s.
//
// `publishing`, when given, is told of the file as it is published: before
// each name is tried (`before`, with the SHA-256 of the file's bytes, so
// that a store can own the file should the process end there), and once
// saved its name and digest are set.
struct Publishing {
  std::function<void(const std::string& name, const std::string& sha256)> before;
  std::string name, sha256;  // set once saved
};
Result<std::string> saveResults(const std::vector<SimulationResult>& results,
                                const std::string& dir, Env* env, Publishing* publishing = nullptr);

#endif  // TAVRIN_RESULTS_FILE_H_
