// Runs one program as a child process, by exact path, with only its standard
// output and standard error connected (to pipes) and in a process group of its
// own, and reports how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "DorvanDomain/subprocess_result.h"

class DorvanSubprocessRunner {
public:
    DorvanSubprocessRunner() = delete;

    // Blocks the calling thread until the child has ended or been stopped and
    // returns the outcome; never throws. `executable` is used unchanged (no
    // PATH search) and is also the child's first argument. Output of both
    // streams together is kept up to `maximumOutputBytes`; one byte more stops
    // the child's whole process group. `deadline` runs from the start of
    // supervision on a clock that keeps counting during suspend.
    // `cancellationRequested` is asked once per 10 ms polling cycle, always on
    // the calling thread. A limit below 1 or a deadline not above zero is
    // `launchFailed` with EINVAL and starts nothing.
    static DorvanSubprocessResult run(
        const std::string& executable, std::span<const std::string> arguments,
        std::int64_t maximumOutputBytes, std::chrono::nanoseconds deadline,
        const std::function<bool()>& cancellationRequested = [] { return false; });
};
