// Whole-file reading and writing on POSIX, with failure texts of the form
// "<operation> <path>: <system message>".
#ifndef TAVRIN_FILES_H_
#define TAVRIN_FILES_H_

#include <sys/types.h>

#include <string>

#include "result.h"

// True when `path` (symbolic links followed) does not exist; any other
// outcome of the status query, a failure for another reason included, is
// false.
bool FileIsMissing(const std::string& path);

// The whole contents of `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of `data` to `fd`, writes cut short by a signal resumed.
// Returns 0, or the errno of the failed write.
int WriteAll(int fd, const std::string& data);

// Creates `path` with permission bits `mode` (the file-creation mask
// applies) and writes `data` to it whole. Never replaces an existing file:
// fails when the name exists.
Status CreateNewFile(const std::string& path, const std::string& data, mode_t mode);

#endif  // TAVRIN_FILES_H_
