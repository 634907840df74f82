// A fixed table of raw values for an enumeration whose enumerators are the
// consecutive numbers 0..N-1 in declaration order, so the enumerator indexes
// the table and the table order is the declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

template <class Enum, std::size_t N>
class RawValueTable {
  public:
    explicit constexpr RawValueTable(std::array<std::string_view, N> rawValues)
        : rawValues_(rawValues) {
        for (std::size_t index = 0; index < N; ++index) {
            cases_[index] = static_cast<Enum>(index);
        }
    }

    constexpr std::string_view rawValue(Enum value) const {
        return rawValues_[static_cast<std::size_t>(value)];
    }

    // Exact, case-sensitive comparison; no trimming, no other spelling.
    constexpr std::optional<Enum> fromRawValue(std::string_view text) const {
        for (std::size_t index = 0; index < N; ++index) {
            if (rawValues_[index] == text) {
                return cases_[index];
            }
        }
        return std::nullopt;
    }

    constexpr std::span<const Enum> allCases() const { return cases_; }

    // Every raw value is one or more lower-case ASCII words joined by single
    // hyphens, and no two are equal. Stable failure codes join raw values with
    // full stops, so a raw value with a full stop would make them ambiguous.
    constexpr bool isWellFormed() const {
        for (std::size_t index = 0; index < N; ++index) {
            if (!isWords(rawValues_[index])) {
                return false;
            }
            for (std::size_t other = index + 1; other < N; ++other) {
                if (rawValues_[index] == rawValues_[other]) {
                    return false;
                }
            }
        }
        return true;
    }

  private:
    static constexpr bool isWords(std::string_view text) {
        if (text.empty() || text.front() == '-' || text.back() == '-') {
            return false;
        }
        char previous = '\0';
        for (const char c : text) {
            const bool isLetter = c >= 'a' && c <= 'z';
            if (!isLetter && !(c == '-' && previous != '-')) {
                return false;
            }
            previous = c;
        }
        return true;
    }

    std::array<std::string_view, N> rawValues_;
    std::array<Enum, N> cases_{};
};
