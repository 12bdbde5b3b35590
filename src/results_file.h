// The results file of a batch.
#ifndef TAVRIN_RESULTS_FILE_H_
#define TAVRIN_RESULTS_FILE_H_

#include <ostream>
#include <string>
#include <vector>

#include "models.h"

// Writes the whole batch, indented, to "<dir>/simulation_results-<unix
// seconds>.json" (dir and missing parents created with 0755, the file with
// 0644), then prints "结果已保存到 <name>\n". The file is written to a
// temporary name in `dir` and renamed into place, so it is there whole or
// not at all; an existing results file is never replaced: when the name of
// this second is taken, the next whole second is awaited and the name taken
// again. A failure prints "保存结果失败: %v\n" and nothing else; it never
// ends the program.
void saveResults(std::ostream& out, const std::vector<SimulationResult>& results,
                 const std::string& dir = "result");

#endif  // TAVRIN_RESULTS_FILE_H_
