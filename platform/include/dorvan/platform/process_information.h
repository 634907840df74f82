// What the system says about a running process: its executable path and its
// start time. The helper compares this with what a client observed before it
// asked for a signal, and the client library observes through this same
// function, so both sides compute the identity the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace dorvan::platform {

struct ProcessIdentity {
    std::string executablePath;      // bytes as the kernel reports them
    std::uint64_t startSeconds;      // start time, whole seconds since the Unix epoch
    std::uint64_t startMicroseconds; // the microseconds part of the start time

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

enum class ProcessLookup {
    found,       // `identity` is filled in
    notRunning,  // no such process, or only a zombie that has no executable any more
    failed,      // the process exists but could not be observed
};

struct ObservedProcess {
    ProcessLookup lookup;
    ProcessIdentity identity;
};

// Start time: the process's start in clock ticks since boot (/proc/<pid>/stat)
// added to the boot time (/proc/stat, whole seconds), so two observers always
// compute the same value. Path: the target of /proc/<pid>/exe.
ObservedProcess observeProcess(pid_t pid);

}  // namespace dorvan::platform
