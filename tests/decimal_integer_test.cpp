/*
 * Table-driven tests for readDecimalInteger, which must read a whole string as a base-10 integer
 * of the requested type and give nothing unless the text is one optional sign followed only by
 * ASCII digits whose value fits the type.
 */
#include "decimal_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dorvan::helper {
namespace {

TEST(DecimalIntegerTest, Signed32) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> expected;
    };
    // Leading zeros do not count against the range: the 28-character string still reads as
    // INT32_MAX, while one past either end of the range gives nothing.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"042", 42},
        {"-0", 0},
        {"-5", -5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"0000000000000000002147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4_2", std::nullopt},
        {"0x2A", std::nullopt},
        {"\u0664\u0662", std::nullopt},  // Arabic-Indic digits four, two
    };
    for (const auto& c : cases) {
        // The text is streamed in quotes so that a failing case with stray spaces is easy to spot.
        EXPECT_EQ(readDecimalInteger<std::int32_t>(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(DecimalIntegerTest, Unsigned32) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> expected;
    };
    // A minus sign is accepted for an unsigned type only when every digit is zero, so "-0" and
    // "-000" read as 0 while "-1" gives nothing.
    const Case cases[] = {
        {"501", 501u},        {"0501", 501u},
        {"+501", 501u},       {"-0", 0u},
        {"-000", 0u},         {"4294967295", 4294967295u},
        {"-1", std::nullopt}, {"4294967296", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readDecimalInteger<std::uint32_t>(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace dorvan::helper
