/*
 * Converts a Number of any kind to an unsigned 64-bit image and looks up keys of dictionary
 * Values. Integers wrap modulo 2^64, booleans give 0 or 1, and floating values are truncated
 * toward zero, with NaN and out-of-range values giving 0.
 */
#include "dorvan/platform/value.h"

#include <cmath>

namespace dorvan::platform {

namespace {

std::uint64_t truncatedFloating(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Truncation is toward zero, so 2.9 gives 2 and -1.7 gives -1.
    const double truncated = std::trunc(value);
    // 2^64 and -2^63 are exact doubles; anything outside this range (and the
    // infinities) has no 64-bit image and gets the fixed answer 0.
    constexpr double twoTo64 = 18446744073709551616.0;
    constexpr double minusTwoTo63 = -9223372036854775808.0;
    if (truncated >= twoTo64 || truncated < minusTwoTo63) {
        return 0;
    }
    if (truncated < 0) {
        // A negative value goes through int64 because converting a negative double straight to
        // uint64 is undefined. -1 thus becomes 18446744073709551615.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(truncated));
    }
    return static_cast<std::uint64_t>(truncated);
}

}  // namespace

std::uint64_t Number::unsignedLongLongValue() const {
    switch (kind()) {
        case Kind::signedInteger:
            // Negative values wrap modulo 2^64, the same image the floating path gives.
            return static_cast<std::uint64_t>(std::get<std::int64_t>(storage_));
        case Kind::unsignedInteger:
            return std::get<std::uint64_t>(storage_);
        case Kind::floating:
            return truncatedFloating(std::get<double>(storage_));
        case Kind::boolean:
            return std::get<bool>(storage_) ? 1 : 0;
    }
    // Reached only for a kind value outside the listed cases.
    return 0;
}

// A Value that is not a dictionary answers nullptr, the same as a missing key.
const Value* Value::find(std::string_view key) const {
    const Dictionary* entries = dictionary();
    if (entries == nullptr) {
        return nullptr;
    }
    const auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

}  // namespace dorvan::platform
