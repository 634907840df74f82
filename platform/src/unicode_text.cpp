/*
 * Unicode tests over UTF-8 text, built on utf8proc: validity, control characters, counting and
 * splitting by grapheme cluster, sets of scalars by category, and canonical (NFD) equality, prefix
 * and suffix tests. Most entry points try an all-ASCII path first, where a character is one byte
 * except that CR LF joins. Otherwise they decode with scalarAt and walk clusters with
 * forEachCharacter. The prefix and suffix tests decompose the subject cluster by cluster, so a
 * match must end on a character boundary. On invalid UTF-8, characterCount answers nothing,
 * splitAtCharacter an empty list and containsControlCharacter true.
 */
#include "dorvan/platform/unicode_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace dorvan::platform {

namespace {

bool isAscii(unsigned char byte) {
    return byte < 0x80;
}

// Eight bytes at a time: the prefix and suffix tests ask this of whole paths.
bool isAsciiText(std::string_view text) {
    // All bytes are ORed together, whole words first and then the tail, so one mask test decides.
    // For example, "é" is C3 A9, whose high bits fail the test. Empty text leaves 0 and counts as
    // ASCII.
    std::uint64_t highBits = 0;
    std::size_t offset = 0;
    for (; offset + 8 <= text.size(); offset += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + offset, sizeof word);
        highBits |= word;
    }
    for (; offset < text.size(); ++offset) {
        highBits |= static_cast<unsigned char>(text[offset]);
    }
    return (highBits & 0x8080808080808080) == 0;
}

// Reads the scalar at `offset`; nothing when the bytes there are not valid
// UTF-8. ASCII bytes are decoded without a library call.
struct Scalar {
    // The decoded code point, and the number of bytes it occupied.
    std::int32_t value;
    std::size_t length;
};

std::optional<Scalar> scalarAt(std::string_view text, std::size_t offset) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (isAscii(byte)) {
        return Scalar{byte, 1};
    }
    // A malformed sequence makes utf8proc_iterate return a negative length or leave value
    // negative; either case is reported as invalid.
    utf8proc_int32_t value = -1;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                         static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
    if (length <= 0 || value < 0) {
        return std::nullopt;
    }
    return Scalar{value, static_cast<std::size_t>(length)};
}

// Calls `visit` with each extended grapheme cluster, in order, until it
// answers false. Answers false when the text is not valid UTF-8 (clusters
// before the fault may already have been visited).
template <typename Visit>
bool forEachCharacter(std::string_view text, Visit visit) {
    // previous starts at -1, so the first scalar never ends a cluster. state carries utf8proc's
    // break state from pair to pair, which sequences spanning more than two scalars need.
    std::size_t clusterStart = 0;
    std::int32_t previous = -1;
    utf8proc_int32_t state = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto scalar = scalarAt(text, offset);
        if (!scalar) {
            return false;
        }
        if (previous >= 0) {
            bool isBreak = false;
            if (previous < 0x80 && scalar->value < 0x80) {
                // Between two ASCII scalars only CR LF holds together; the
                // break state may be reset after any break.
                isBreak = !(previous == '\r' && scalar->value == '\n');
                state = 0;
            } else {
                isBreak = utf8proc_grapheme_break_stateful(previous, scalar->value, &state);
            }
            if (isBreak) {
                // A visitor that stops the walk still gets true, and the rest of the text is then
                // never checked for validity.
                if (!visit(text.substr(clusterStart, offset - clusterStart))) {
                    return true;
                }
                clusterStart = offset;
            }
        }
        previous = scalar->value;
        offset += scalar->length;
    }
    // The final cluster is emitted after the loop and its visitor answer is ignored. Empty text
    // visits nothing.
    if (!text.empty()) {
        visit(text.substr(clusterStart));
    }
    return true;
}

// Appends the canonical decomposition (NFD) of `text` to `out`.
bool appendDecomposition(std::string_view text, std::vector<std::int32_t>& out) {
    // utf8proc_decompose reports the needed count when the buffer is too small, so the loop
    // retries once with exactly that size. For example, with 3 bytes and capacity 7, a reported 12
    // makes capacity 12 and the second call fits. On error, out is cut back to start, so earlier
    // contents survive.
    const auto start = out.size();
    auto capacity = text.size() + 4;
    for (;;) {
        out.resize(start + capacity);
        const auto written =
            utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                               static_cast<utf8proc_ssize_t>(text.size()), out.data() + start,
                               static_cast<utf8proc_ssize_t>(capacity), UTF8PROC_DECOMPOSE);
        if (written < 0) {
            out.resize(start);
            return false;
        }
        if (static_cast<std::size_t>(written) <= capacity) {
            out.resize(start + static_cast<std::size_t>(written));
            return true;
        }
        capacity = static_cast<std::size_t>(written);
    }
}

std::optional<std::vector<std::int32_t>> decomposition(std::string_view text) {
    std::vector<std::int32_t> out;
    if (!appendDecomposition(text, out)) {
        return std::nullopt;
    }
    return out;
}

// The decomposition of a text, character by character, with the offsets in
// the decomposition at which characters begin and end (0 and the end
// included).
struct CharacterDecomposition {
    std::vector<std::int32_t> scalars;
    // Ascending, because each character's end is appended in order; isBoundary relies on this to
    // binary search.
    std::vector<std::size_t> boundaries;
};

// Precomposed "é" followed by "x" decomposes to [0x65, 0x301, 0x78] with boundaries [0, 2, 3]. The
// walk stops at the first character that fails to decompose.
std::optional<CharacterDecomposition> decompositionByCharacter(std::string_view text) {
    CharacterDecomposition result;
    result.boundaries.push_back(0);
    bool decomposed = true;
    const bool valid = forEachCharacter(text, [&](std::string_view character) {
        decomposed = appendDecomposition(character, result.scalars);
        result.boundaries.push_back(result.scalars.size());
        return decomposed;
    });
    if (!valid || !decomposed) {
        return std::nullopt;
    }
    return result;
}

bool isBoundary(const CharacterDecomposition& text, std::size_t offset) {
    return std::binary_search(text.boundaries.begin(), text.boundaries.end(), offset);
}

// Each utf8proc category maps to one bit, so a set of categories is a single mask test.
constexpr std::uint32_t categoryBit(utf8proc_category_t category) {
    return std::uint32_t{1} << static_cast<unsigned>(category);
}

}  // namespace

// Empty text is valid.
bool isValidUtf8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto scalar = scalarAt(text, offset);
        if (!scalar) {
            return false;
        }
        offset += scalar->length;
    }
    return true;
}

namespace {

// The length of the run of printable ASCII (0x20 to 0x7E) at the start of
// `text`, judged eight bytes at a time: arguments are mostly such text, and
// this is the policy's hottest loop.
std::size_t printableAsciiPrefix(std::string_view text) {
    // The result is a multiple of eight: scanning stops at the start of the first word holding a
    // non-printable byte, and the tail past the last whole word is not judged.
    // containsControlCharacter checks the rest byte by byte.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::size_t offset = 0;
    for (; offset + 8 <= text.size(); offset += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + offset, sizeof word);
        // No high bit, no byte below 0x20, no byte equal to 0x7F.
        const std::uint64_t belowSpace = (word - 0x20 * ones) & ~word & highBits;
        const std::uint64_t delete_ = word ^ (0x7F * ones);
        // XOR with 0x7F turns each DEL byte into zero, and the same subtract-and-mask test then
        // flags any zero byte.
        const std::uint64_t isDelete = (delete_ - ones) & ~delete_ & highBits;
        if (((word & highBits) | belowSpace | isDelete) != 0) {
            break;
        }
    }
    return offset;
}

}  // namespace

bool containsControlCharacter(std::string_view text) {
    for (std::size_t offset = printableAsciiPrefix(text); offset < text.size();) {
        const auto byte = static_cast<unsigned char>(text[offset]);
        if (isAscii(byte)) {
            if (byte < 0x20 || byte == 0x7F) {
                return true;
            }
            ++offset;
            continue;
        }
        // A non-ASCII byte that does not start valid UTF-8 counts as a control character. Category
        // Cc and format characters (Cf, such as U+200B or U+202E) are also reported.
        const auto scalar = scalarAt(text, offset);
        if (!scalar) {
            return true;
        }
        const auto category = utf8proc_category(scalar->value);
        if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) {
            return true;
        }
        offset += scalar->length;
    }
    return false;
}

std::optional<std::size_t> characterCount(std::string_view text) {
    // Here each byte is a character except that CR LF counts once; for example, "a\r\nb" is 4
    // bytes and 3 characters.
    if (isAsciiText(text)) {
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') {
                --count;
            }
        }
        return count;
    }
    std::size_t count = 0;
    if (!forEachCharacter(text, [&](std::string_view) {
            ++count;
            return true;
        })) {
        return std::nullopt;
    }
    return count;
}

// Letters, marks and numbers by Unicode category. ascii_ is filled from the same categories, so
// 'A' (Lu) is in and '_' (Pc) is out, and ASCII lookups need no library call.
ScalarSet ScalarSet::alphanumerics() {
    ScalarSet set;
    for (const auto category :
         {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT, UTF8PROC_CATEGORY_LM,
          UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC, UTF8PROC_CATEGORY_ME,
          UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_NO}) {
        set.categoryMask_ |= categoryBit(category);
    }
    for (std::int32_t scalar = 0; scalar < 0x80; ++scalar) {
        set.ascii_[static_cast<std::size_t>(scalar)] =
            (set.categoryMask_ & categoryBit(utf8proc_category(scalar))) != 0;
    }
    return set;
}

ScalarSet ScalarSet::fromAsciiCharacters(std::string_view characters) {
    ScalarSet set;
    for (const char c : characters) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are dropped, so only single-byte characters enter the table.
        if (isAscii(byte)) {
            set.ascii_[byte] = true;
        }
    }
    return set;
}

ScalarSet ScalarSet::united(const ScalarSet& other) const {
    ScalarSet set = *this;
    set.categoryMask_ |= other.categoryMask_;
    for (std::size_t i = 0; i < set.ascii_.size(); ++i) {
        set.ascii_[i] = set.ascii_[i] || other.ascii_[i];
    }
    return set;
}

bool ScalarSet::contains(char32_t scalar) const {
    if (scalar < 0x80) {
        return ascii_[scalar];
    }
    // Values past U+10FFFF are not Unicode scalars and are never members.
    if (scalar > 0x10FFFF) {
        return false;
    }
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(scalar));
    return (categoryMask_ & categoryBit(category)) != 0;
}

// Empty text answers true; invalid UTF-8 answers false.
bool allScalarsIn(std::string_view text, const ScalarSet& allowed) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto scalar = scalarAt(text, offset);
        if (!scalar || !allowed.contains(static_cast<char32_t>(scalar->value))) {
            return false;
        }
        offset += scalar->length;
    }
    return true;
}

bool canonicallyEqual(std::string_view left, std::string_view right) {
    if (left == right) {
        return true;
    }
    // ASCII decomposes to itself, so two ASCII texts that differ in bytes are never canonically
    // equal. Non-ASCII input is compared by NFD, so C3 A9 and "e" followed by U+0301 are equal.
    if (isAsciiText(left) && isAsciiText(right)) {
        return false;
    }
    const auto leftScalars = decomposition(left);
    const auto rightScalars = decomposition(right);
    return leftScalars && rightScalars && *leftScalars == *rightScalars;
}

bool hasCanonicalPrefix(std::string_view subject, std::string_view prefix) {
    if (isAsciiText(subject) && isAsciiText(prefix)) {
        // A CR that ends the prefix is joined by an LF that follows it.
        return subject.starts_with(prefix) &&
               !(!prefix.empty() && prefix.back() == '\r' && subject.size() > prefix.size() &&
                 subject[prefix.size()] == '\n');
    }
    const auto subjectCharacters = decompositionByCharacter(subject);
    const auto prefixScalars = decomposition(prefix);
    if (!subjectCharacters || !prefixScalars) {
        return false;
    }
    const auto& scalars = subjectCharacters->scalars;
    // The prefix must also end on a character boundary. Subject "é" decomposes to [0x65, 0x301]
    // with boundaries [0, 2], so prefix "e" matches one scalar, but 1 is not a boundary and the
    // answer is false.
    return scalars.size() >= prefixScalars->size() &&
           std::equal(prefixScalars->begin(), prefixScalars->end(), scalars.begin()) &&
           isBoundary(*subjectCharacters, prefixScalars->size());
}

bool hasCanonicalSuffix(std::string_view subject, std::string_view suffix) {
    if (isAsciiText(subject) && isAsciiText(suffix)) {
        // An LF that begins the suffix is joined by a CR before it.
        return subject.ends_with(suffix) &&
               !(!suffix.empty() && suffix.front() == '\n' && subject.size() > suffix.size() &&
                 subject[subject.size() - suffix.size() - 1] == '\r');
    }
    const auto subjectCharacters = decompositionByCharacter(subject);
    const auto suffixScalars = decomposition(suffix);
    if (!subjectCharacters || !suffixScalars) {
        return false;
    }
    const auto& scalars = subjectCharacters->scalars;
    if (scalars.size() < suffixScalars->size()) {
        return false;
    }
    // start is the decomposed offset where the suffix would begin, and it must be a boundary. For
    // "aé" (boundaries 0, 1, 3), suffix U+0301 gives start 2, so the answer is false.
    const auto start = scalars.size() - suffixScalars->size();
    return std::equal(suffixScalars->begin(), suffixScalars->end(), scalars.begin() + start) &&
           isBoundary(*subjectCharacters, start);
}

// Empty pieces are dropped, so "a//b" split at '/' gives "a" and "b". The byte loop is refused for
// CR and LF because CR LF is one character there. Otherwise a separator counts only as a one-byte
// cluster, so '/' followed by a combining mark does not split.
std::vector<std::string_view> splitAtCharacter(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t pieceStart = 0;
    const auto endPiece = [&](std::size_t end) {
        if (end > pieceStart) {
            pieces.push_back(text.substr(pieceStart, end - pieceStart));
        }
    };
    if (isAsciiText(text) && separator != '\r' && separator != '\n') {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == separator) {
                endPiece(i);
                pieceStart = i + 1;
            }
        }
        endPiece(text.size());
        return pieces;
    }
    std::size_t offset = 0;
    const bool valid = forEachCharacter(text, [&](std::string_view character) {
        if (character.size() == 1 && character[0] == separator) {
            endPiece(offset);
            pieceStart = offset + 1;
        }
        offset += character.size();
        return true;
    });
    // Invalid UTF-8 discards any pieces gathered so far.
    if (!valid) {
        return {};
    }
    endPiece(text.size());
    return pieces;
}

}  // namespace dorvan::platform
