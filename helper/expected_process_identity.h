// What a client observed about the process it asks to signal. The helper
// compares it with the live process just before sending the signal, so that
// a reused process ID is never signalled.
#pragma once

#include <cstdint>
#include <string>

namespace dorvan::helper {

struct ExpectedProcessIdentity {
    std::int32_t pid = 0;
    std::string executablePath;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    friend bool operator==(const ExpectedProcessIdentity&,
                           const ExpectedProcessIdentity&) = default;
};

}  // namespace dorvan::helper
