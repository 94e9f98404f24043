// Child processes with fixed argument lists: argv[0] is looked up on PATH and nothing
// passes through a shell, so no argument is ever interpreted.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace sv {

// Runs argv, waits for it and returns its standard output. Fails when the program
// cannot be started or ends with a non-zero status (or by a signal).
Result<std::string> RunAndRead(const std::vector<std::string>& argv);

// Like RunAndRead, but discards the output (stdout and stderr go to /dev/null).
Result<void> RunAndWait(const std::vector<std::string>& argv);

// Starts argv without waiting for it; the child is reaped when it ends, so no zombie
// is left behind. Errors are ignored.
void StartDetached(const std::vector<std::string>& argv);

}  // namespace sv
