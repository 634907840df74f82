// The one rule by which the policy reads a number from text: an optional
// single "+" or "-", then one or more ASCII digits and nothing else, the value
// built digit by digit without ever leaving the range of the target width.
// Leading zeros are allowed; "-0" reads as 0 even in an unsigned width.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace dorvan::helper {

template <typename Integer>
constexpr std::optional<Integer> readDecimalInteger(std::string_view text) {
    static_assert(std::is_integral_v<Integer> && sizeof(Integer) <= 4,
                  "the rule is defined for 32-bit widths and below");
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr auto lowest = static_cast<std::int64_t>(std::numeric_limits<Integer>::min());
    constexpr auto highest = static_cast<std::int64_t>(std::numeric_limits<Integer>::max());
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        value = negative ? value * 10 - digit : value * 10 + digit;
        if (value < lowest || value > highest) {
            return std::nullopt;
        }
    }
    return static_cast<Integer>(value);
}

}  // namespace dorvan::helper
