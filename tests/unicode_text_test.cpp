/*
 * Table-driven checks of the Unicode helpers. They cover which text counts as containing a control
 * character, how many user-perceived characters text has, membership in a scalar set, canonical
 * equality, prefix and suffix matching, and splitting. Throughout, characters are extended
 * grapheme clusters and comparison is by canonical equivalence. An affix or separator only counts
 * where it stands alone as whole characters, and each helper is also given invalid UTF-8 to show
 * how it answers.
 */
#include "dorvan/platform/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dorvan::platform {
namespace {

// Shared by the tests that answer a plain yes or no for one piece of text.
struct TextCase {
    const char* name;
    std::string text;
    bool expected;
};

TEST(UnicodeTextTest, ControlSetIsCcAndCfAndInvalidUtf8) {
    // Line and space separators (Zl, Zs) are not controls. Invalid UTF-8 here includes a stray
    // continuation byte, an encoded surrogate, an overlong form and a cut-off sequence.
    const TextCase cases[] = {
        {"empty", "", false},
        {"plain ASCII", "sample.job", false},
        {"tab", "a\tb", true},
        {"line feed", "a\nb", true},
        {"NUL", std::string("a\0b", 3), true},
        {"DEL", "a\x7f", true},
        {"U+0085 next line (C1 control)", "a\u0085", true},
        {"U+00AD soft hyphen", "a\u00ad", true},
        {"U+200B zero width space", "a\u200b", true},
        {"U+200E left-to-right mark", "a\u200e", true},
        {"U+202E right-to-left override", "a\u202e", true},
        {"U+FEFF byte order mark", "\ufeffa", true},
        {"U+2028 line separator is Zl", "a\u2028b", false},
        {"U+00A0 no-break space is Zs", "a\u00a0b", false},
        {"e acute", "\u00e9", false},
        {"lone continuation byte", "a\x80", true},
        {"encoded surrogate", "\xed\xa0\x80", true},
        {"overlong slash", "\xc0\xaf", true},
        {"truncated sequence", "\xc3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(containsControlCharacter(c.text), c.expected) << c.name;
    }
}

TEST(UnicodeTextTest, CharacterCountIsExtendedGraphemeClusters) {
    struct CountCase {
        const char* name;
        std::string text;
        std::optional<std::size_t> expected;
    };
    // CR LF is a single cluster, but LF CR is two. A regional-indicator pair, a ZWJ emoji sequence
    // and a Hangul L V T syllable each count as one. Invalid UTF-8 gives nullopt rather than a
    // count.
    const CountCase cases[] = {
        {"empty", "", 0},
        {"ASCII", "abc", 3},
        {"CR LF is one character", "a\r\nb", 3},
        {"LF CR is two", "\n\r", 2},
        {"composed e acute", "\u00e9", 1},
        {"e plus combining acute", "e\u0301", 1},
        {"ASCII base then two marks", "ab\u0301\u0302c", 3},
        {"flag of two regional indicators", "\U0001F1E9\U0001F1EA", 1},
        {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
        {"emoji ZWJ sequence", "\U0001F469\u200d\U0001F4BB", 1},
        {"Hangul jamo L V T", "\u1100\u1161\u11a8", 1},
        {"invalid UTF-8", "a\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.expected) << c.name;
    }
}

TEST(UnicodeTextTest, AlphanumericsAreLettersMarksAndNumbers) {
    // Letters, marks and numbers, including Nl and non-ASCII digits, plus the three ASCII
    // characters ".", "_" and "-". Symbols such as emoji (So) and any invalid UTF-8 fall outside.
    const auto set = ScalarSet::alphanumerics().united(ScalarSet::fromAsciiCharacters("._-"));
    const TextCase cases[] = {
        {"ASCII label", "com.example_job-1", true},
        {"non-ASCII letter", "s\u00e4mple", true},
        {"combining mark", "e\u0301", true},
        {"Arabic-Indic digit", "\u0664", true},
        {"Roman numeral (Nl)", "\u2160", true},
        {"space", "a b", false},
        {"colon", "a:b", false},
        {"slash", "a/b", false},
        {"no-break space", "a\u00a0b", false},
        {"emoji (So)", "\U0001F600", false},
        {"invalid UTF-8", "a\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allScalarsIn(c.text, set), c.expected) << c.name;
    }
}

TEST(UnicodeTextTest, EqualityIsCanonicalEquivalence) {
    struct PairCase {
        const char* name;
        std::string left;
        std::string right;
        bool expected;
    };
    // Canonical, not compatibility, equivalence: the Kelvin sign decomposes canonically to K and
    // combining marks are reordered, but the fi ligature stays distinct from "fi". Case and
    // trailing spaces are not folded.
    const PairCase cases[] = {
        {"identical ASCII", "/bin/echo", "/bin/echo", true},
        {"case matters", "/bin/echo", "/BIN/ECHO", false},
        {"no trimming", "system", "system ", false},
        {"composed equals decomposed", "s\u00e4mple", "sa\u0308mple", true},
        {"Kelvin sign equals K", "-\u212aILL", "-KILL", true},
        {"compatibility forms differ (ligature fi)", "\ufb01", "fi", false},
        {"mark order is canonical", "a\u0323\u0307", "a\u0307\u0323", true},
        {"invalid UTF-8 equals only itself", "a\xff", "a\xff", true},
        {"invalid UTF-8 differs from its valid prefix", "a\xff", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicallyEqual(c.left, c.right), c.expected) << c.name;
        // Each pair is also checked swapped, so the relation must be symmetric.
        EXPECT_EQ(canonicallyEqual(c.right, c.left), c.expected) << c.name << " (swapped)";
    }
}

TEST(UnicodeTextTest, PrefixEndsOnACharacterBoundary) {
    struct AffixCase {
        const char* name;
        std::string subject;
        std::string affix;
        bool expected;
    };
    // The prefix must match canonically and end where a character ends in the subject. A combining
    // mark right after it, or an LF after its final CR, joins its last character and breaks the
    // match.
    const AffixCase cases[] = {
        {"ASCII prefix", "/Applications/Editor.app", "/Applications/", true},
        {"empty prefix", "abc", "", true},
        {"longer than subject", "/App", "/Applications/", false},
        {"combining mark right after the prefix joins its last character",
         "/Applications/\u0301Editor.app", "/Applications/", false},
        {"non-ASCII character after the prefix", "/Applications/\u00c9diteur.app", "/Applications/",
         true},
        {"decomposed subject, composed prefix", "/Users/a\u0308nn/x", "/Users/\u00e4nn/", true},
        {"composed subject, decomposed prefix", "/Users/\u00e4nn/x", "/Users/a\u0308nn/", true},
        {"prefix ends inside a composed character", "/Users/\u00e4nn", "/Users/a", false},
        {"CR of the prefix joined by LF", "a\r\nb", "a\r", false},
        {"invalid subject", "/Applications/\xff", "/Applications/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasCanonicalPrefix(c.subject, c.affix), c.expected) << c.name;
    }
}

TEST(UnicodeTextTest, SuffixStartsOnACharacterBoundary) {
    struct AffixCase {
        const char* name;
        std::string subject;
        std::string affix;
        bool expected;
    };
    // Mirror of the prefix rule: the suffix must start on a character boundary. A mark after the
    // suffix, a mark joining its leading dot, or a CR before its leading LF all fail, while a mark
    // on the character before it does not.
    const AffixCase cases[] = {
        {"ASCII suffix", "/Applications/Editor.app", ".app", true},
        {"case matters", "/Applications/Editor.App", ".app", false},
        {"combining mark after the suffix", "/Applications/Editor.app\u0301", ".app", false},
        {"combining mark on the dot keeps the dot from standing alone",
         "/Applications/Editor\u0301.app", ".app", true},
        {"suffix starts inside a character", "e\u0301", "\u0301", false},
        {"dot joined by a mark is not the suffix's dot", "x.\u0301app", ".app", false},
        {"decomposed subject, composed suffix", "caf\u0065\u0301", "\u00e9", true},
        {"LF of the suffix joined by CR", "a\r\nb", "\nb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasCanonicalSuffix(c.subject, c.affix), c.expected) << c.name;
    }
}

TEST(UnicodeTextTest, SplitDropsEmptyPiecesAndKeepsJoinedSeparators) {
    using Pieces = std::vector<std::string_view>;
    // Empty pieces from leading, doubled and trailing separators are dropped, and the pieces are
    // views into the argument.
    EXPECT_EQ(splitAtCharacter("/system//sample.job/", '/'), (Pieces{"system", "sample.job"}));
    EXPECT_EQ(splitAtCharacter("", '/'), Pieces{});
    EXPECT_EQ(splitAtCharacter("///", '/'), Pieces{});
    EXPECT_EQ(splitAtCharacter("gui/501/s\u00e4mple", '/'), (Pieces{"gui", "501", "s\u00e4mple"}));
    // A combining mark after "/" makes one character that is not a separator.
    EXPECT_EQ(splitAtCharacter("system/\u0301job", '/'), Pieces{"system/\u0301job"});
    // Invalid UTF-8 anywhere yields no pieces at all, not even the valid ones before it.
    EXPECT_EQ(splitAtCharacter("a/\xff", '/'), Pieces{});
}

// Printable ASCII is judged several bytes at a time; a control byte, DEL or a
// non-ASCII byte must be found wherever it falls within or across those words.
TEST(UnicodeTextTest, ControlCharactersAreFoundAtEveryOffset) {
    const struct {
        const char* name;
        std::string_view insert;
        bool control;
    } cases[] = {
        {"NUL", std::string_view("\0", 1), true},
        {"TAB", "\t", true},
        {"unit separator", "\x1f", true},
        {"DEL", "\x7f", true},
        {"C1 control U+0085", "\xc2\x85", true},
        {"zero-width space U+200B", "\xe2\x80\x8b", true},
        {"space", " ", false},
        {"tilde", "~", false},
        {"e acute", "\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        // The insert lands at every offset from 0 to 24. The 17 trailing bytes mean it is never at
        // the end of the text, so each position within and across the chunks judged together is
        // tried.
        for (std::size_t offset = 0; offset <= 24; ++offset) {
            const std::string text =
                std::string(offset, 'a') + std::string(c.insert) + std::string(17, 'b');
            EXPECT_EQ(containsControlCharacter(text), c.control) << c.name << " at " << offset;
        }
    }
}

}  // namespace
}  // namespace dorvan::platform
