/*
 * Exercises the text form and generation of DorvanUUID. parse must accept only the canonical
 * hyphenated hexadecimal layout, in either letter case, and store the bytes in text order, while
 * toString writes them back in lower case. random() must produce version 4, standard-variant
 * identifiers that are distinct and parse back to themselves. Equality and ordering follow the
 * stored bytes.
 */
#include "DorvanDomain/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(UUIDTest, ParseAndFormatRoundTrip) {
    const char* texts[] = {
        "123e4567-e89b-42d3-a456-426614174000",
        "00000000-0000-0000-0000-000000000000",
        "ffffffff-ffff-ffff-ffff-ffffffffffff",
        "0123abcd-4567-89ef-0a1b-2c3d4e5f6789",
    };
    for (const char* text : texts) {
        const auto parsed = DorvanUUID::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(parsed->toString(), text);
    }
}

TEST(UUIDTest, ParseReadsBytesInTextOrderAndAcceptsUpperCaseDigits) {
    const auto parsed = DorvanUUID::parse("0123ABCD-4567-89EF-0A1B-2C3D4E5F6789");
    ASSERT_TRUE(parsed.has_value());
    // Each pair of hex digits becomes one byte in reading order, with hyphens skipped, so 0123ABCD
    // gives 0x01, 0x23, 0xab, 0xcd.
    const DorvanUUID::Bytes expected = {0x01, 0x23, 0xab, 0xcd, 0x45, 0x67, 0x89, 0xef,
                                        0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x67, 0x89};
    EXPECT_EQ(parsed->bytes(), expected);
    // Upper-case input is accepted, but formatting always gives lower case, so this round trip
    // does not reproduce the input text.
    EXPECT_EQ(parsed->toString(), "0123abcd-4567-89ef-0a1b-2c3d4e5f6789");
    EXPECT_EQ(DorvanUUID(expected), *parsed);
}

TEST(UUIDTest, ParseRefusesMalformedText) {
    // string_view keeps the embedded-NUL case at its full 36 characters; a plain char pointer
    // would end at the NUL, and that case would only test a short string.
    const std::string_view texts[] = {
        "",
        "123e4567-e89b-42d3-a456-42661417400",     // one digit short
        "123e4567-e89b-42d3-a456-4266141740000",   // one digit long
        "123e4567e89b42d3a456426614174000",        // no hyphens
        "123e4567-e89b-42d3-a4564-26614174000",    // hyphen moved
        "123e4567-e89b-42d3-a456_426614174000",    // other separator
        "{123e4567-e89b-42d3-a456-426614174000}",  // braces
        "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
        " 23e4567-e89b-42d3-a456-426614174000",        // blank in a digit place
        "123e4567-e89b-42d3-a456-42661417400\n",       // newline in a digit place
        "123e4567-e89b-42d3-a456-42661417400g",        // not hexadecimal
        "123e4567-e89b-42d3-a456-42661417400\0"sv,     // embedded NUL
        "+23e4567-e89b-42d3-a456-426614174000",        // sign
        "123e4567-e89b-42d3-a456-4266141740\xc3\xa9",  // non-ASCII bytes
    };
    for (const std::string_view text : texts) {
        EXPECT_FALSE(DorvanUUID::parse(text).has_value()) << '"' << text << '"';
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourWithTheStandardVariantAndDistinct) {
    std::set<DorvanUUID> seen;
    for (int draw = 0; draw < 256; ++draw) {
        const auto uuid = DorvanUUID::random();
        ASSERT_TRUE(uuid.has_value());
        // The version is the high nibble of byte 6 and must be 4. The variant is the top two bits
        // of byte 8 and must be binary 10, which is 0x80 after masking with 0xc0.
        EXPECT_EQ(uuid->bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid->bytes()[8] & 0xc0, 0x80);
        const std::string text = uuid->toString();
        // Byte 6 starts at character 14 (8 digits, a hyphen, 4 digits, a hyphen) and byte 8 at
        // character 19. The version digit must therefore be '4', and the variant digit must be 8,
        // 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
        EXPECT_EQ(DorvanUUID::parse(text), uuid);
        seen.insert(*uuid);
    }
    // A set size of 256 means none of the draws repeated an earlier one.
    EXPECT_EQ(seen.size(), 256u);
}

TEST(UUIDTest, OrderingFollowsTheBytes) {
    // low ends in 0xff but high is larger at its first byte, so the order is decided at the first
    // differing byte in text order.
    const auto low = DorvanUUID::parse("00000000-0000-0000-0000-0000000000ff");
    const auto high = DorvanUUID::parse("00000001-0000-0000-0000-000000000000");
    ASSERT_TRUE(low && high);
    EXPECT_LT(*low, *high);
    EXPECT_NE(*low, *high);
}

}  // namespace
