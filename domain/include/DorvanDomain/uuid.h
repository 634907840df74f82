// A 128-bit identifier. Its text form is the usual 8-4-4-4-12 hexadecimal
// layout, written in lower case; parsing accepts exactly that layout with
// hexadecimal digits in either case and nothing around it. Random identifiers
// are version 4 and take their bits from the kernel's generator.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class DorvanUUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    explicit constexpr DorvanUUID(const Bytes& bytes) : bytes_(bytes) {}

    // A fresh random version 4 identifier, or no value when the kernel's
    // generator cannot be read.
    static std::optional<DorvanUUID> random();

    // The identifier written in `text`, or no value when `text` is not exactly
    // 36 characters of hexadecimal digits with hyphens at the four usual
    // places (no braces, prefixes or blanks).
    static std::optional<DorvanUUID> parse(std::string_view text);

    // e.g. "123e4567-e89b-42d3-a456-426614174000".
    std::string toString() const;

    const Bytes& bytes() const { return bytes_; }

    friend auto operator<=>(const DorvanUUID&, const DorvanUUID&) = default;

  private:
    Bytes bytes_;
};
