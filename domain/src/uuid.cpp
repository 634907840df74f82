/*
 * Converts identifiers between raw bytes and the 36-character hyphenated hex form, and makes
 * random version-4 ones from the kernel's getrandom. parse takes upper- or lower-case hex digits,
 * with hyphens only at positions 8, 13, 18 and 23, and packs two digits per byte. toString always
 * writes lowercase, so parsing mixed-case text and formatting it again gives a different string.
 * random returns nullopt when the kernel generator fails.
 */
#include "DorvanDomain/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Positions are in the 36-character text: 8 hex digits, a hyphen at 8, 4 digits, a hyphen at 13,
// and so on, giving 8-4-4-4-12 groups.
constexpr bool isHyphenPosition(std::size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

std::optional<std::uint8_t> hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

// Fills `buffer` from the kernel's generator. getrandom may be interrupted
// by a signal or return fewer bytes than asked; both mean "ask again for
// the rest", anything else is a failure.
bool fillRandom(std::uint8_t* buffer, std::size_t length) {
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<DorvanUUID> DorvanUUID::random() {
    Bytes bytes{};
    if (!fillRandom(bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    // Keeps the low nibble and sets the high nibble to 4; for example, 0xd3 becomes 0x43.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two bits to 10; for example, 0xff becomes 0xbf.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC variant
    return DorvanUUID(bytes);
}

std::optional<DorvanUUID> DorvanUUID::parse(std::string_view text) {
    // A length of 36 with four hyphens leaves exactly 32 hex digits, which fill byte indexes 0 to
    // 15.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t position = 0; position < text.size(); ++position) {
        if (isHyphenPosition(position)) {
            if (text[position] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const std::optional<std::uint8_t> value = hexValue(text[position]);
        if (!value) {
            return std::nullopt;
        }
        // The first digit of each pair goes into the high half, and bytes starts zeroed so OR is
        // enough: "3f" gives 0x30, then 0x3f.
        const std::size_t shift = nibble % 2 == 0 ? 4 : 0;
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (*value << shift));
        ++nibble;
    }
    return DorvanUUID(bytes);
}

std::string DorvanUUID::toString() const {
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes_.size(); ++index) {
        // A hyphen goes before bytes 4, 6, 8 and 10, so 32 digits plus 4 hyphens fill the 36
        // reserved characters.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += kHexDigits[bytes_[index] >> 4];
        text += kHexDigits[bytes_[index] & 0x0f];
    }
    return text;
}
