// Unicode text as the request policy judges it: texts are UTF-8, compared as
// sequences of user-perceived characters (extended grapheme clusters) under
// canonical equivalence. Every function is total: text that is not valid
// UTF-8 gets a fixed, conservative answer documented below, never a crash.
//
// ASCII is the common case and never reaches the Unicode library: each ASCII
// byte is decided by a byte test, and only non-ASCII scalars are looked up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dorvan::platform {

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

// True when some scalar is in general category Cc or Cf, or is U+0000. Text
// that is not valid UTF-8 holds no scalar that could be judged, so it counts
// as holding a control character: it is never safe to pass on.
bool containsControlCharacter(std::string_view text);

// The number of extended grapheme clusters; nothing for text that is not
// valid UTF-8.
std::optional<std::size_t> characterCount(std::string_view text);

// A set of Unicode scalars: whole general categories plus single scalars.
class ScalarSet {
  public:
    // Letters, marks and numbers (general categories L, M and N).
    static ScalarSet alphanumerics();
    // Exactly the ASCII characters of `characters`; other bytes are ignored.
    static ScalarSet fromAsciiCharacters(std::string_view characters);

    ScalarSet united(const ScalarSet& other) const;
    bool contains(char32_t scalar) const;

  private:
    ScalarSet() = default;

    std::array<bool, 128> ascii_{};
    std::uint32_t categoryMask_ = 0;  // bit n: utf8proc category n
};

// True when every scalar of the text is in `allowed`, tested from the start;
// false for text that is not valid UTF-8. The empty text gives true.
bool allScalarsIn(std::string_view text, const ScalarSet& allowed);

// Canonical equivalence: the texts have the same canonical decomposition
// (NFD). Text that is not valid UTF-8 equals only the identical bytes.
bool canonicallyEqual(std::string_view left, std::string_view right);

// The subject begins with characters that are canonically equivalent to the
// prefix, and the prefix ends on a character boundary of the subject: a
// combining mark right after the literal prefix joins the prefix's last
// character and so defeats the match. False when either text is not valid
// UTF-8. The empty prefix matches every valid subject.
bool hasCanonicalPrefix(std::string_view subject, std::string_view prefix);

// As hasCanonicalPrefix, at the end: the suffix must start on a character
// boundary of the subject.
bool hasCanonicalSuffix(std::string_view subject, std::string_view suffix);

// Splits the text at every occurrence of the ASCII `separator` that stands as
// a character of its own (a separator that a following combining mark joins
// is part of a larger character and does not split), and drops empty pieces.
// Text that is not valid UTF-8 gives no pieces.
std::vector<std::string_view> splitAtCharacter(std::string_view text, char separator);

}  // namespace dorvan::platform
