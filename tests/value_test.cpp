/*
 * Tests Number, which tags a value with one of four kinds, and Value, whose typed accessors return
 * null pointers when asked for a kind the value does not hold. unsignedLongLongValue is checked
 * for every kind, including floats that are fractional, out of range, NaN or infinite.
 */
#include "dorvan/platform/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace dorvan::platform {
namespace {

// One row per conversion: a label printed on failure, the input and the expected unsigned result.
struct ConversionCase {
    const char* name;
    Number number;
    std::uint64_t expected;
};

TEST(NumberTest, UnsignedLongLongValueIsDefinedForEveryKind) {
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    // Signed inputs wrap in two's complement, so -1 gives 2^64-1 and the int64 minimum gives 2^63.
    // Floats truncate toward zero and then wrap like signed values, so -1.5 becomes -1 and then
    // 2^64-1. Floats from -2^63 up to just below 2^64 are accepted, and anything outside that
    // range, NaN or infinite gives 0.
    const ConversionCase cases[] = {
        {"signed zero", Number::fromSigned(0), 0},
        {"signed positive", Number::fromSigned(1700000000), 1700000000},
        {"signed minus one wraps", Number::fromSigned(-1), max64},
        {"signed minimum wraps", Number::fromSigned(std::numeric_limits<std::int64_t>::min()),
         std::uint64_t{1} << 63},
        {"unsigned maximum", Number::fromUnsigned(max64), max64},
        {"boolean true", Number::fromBoolean(true), 1},
        {"boolean false", Number::fromBoolean(false), 0},
        {"fraction truncates", Number::fromFloating(42.9), 42},
        {"negative fraction truncates toward zero then wraps", Number::fromFloating(-1.5), max64},
        {"2^63 fits unsigned", Number::fromFloating(9223372036854775808.0),
         std::uint64_t{1} << 63},
        {"-2^63 is the lowest accepted", Number::fromFloating(-9223372036854775808.0),
         std::uint64_t{1} << 63},
        {"2^64 is out of range", Number::fromFloating(18446744073709551616.0), 0},
        {"below -2^63 is out of range", Number::fromFloating(-1e19), 0},
        {"NaN", Number::fromFloating(std::nan("")), 0},
        {"positive infinity", Number::fromFloating(INFINITY), 0},
        {"negative infinity", Number::fromFloating(-INFINITY), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.number.unsignedLongLongValue(), c.expected) << c.name;
    }
}

TEST(NumberTest, KeepsItsKind) {
    EXPECT_EQ(Number::fromSigned(1).kind(), Number::Kind::signedInteger);
    EXPECT_EQ(Number::fromUnsigned(1).kind(), Number::Kind::unsignedInteger);
    EXPECT_EQ(Number::fromFloating(1).kind(), Number::Kind::floating);
    EXPECT_EQ(Number::fromBoolean(true).kind(), Number::Kind::boolean);
    // Equal magnitudes of different kinds compare unequal, so equality takes the kind into
    // account.
    EXPECT_NE(Number::fromSigned(1), Number::fromUnsigned(1));
}

TEST(ValueTest, TypedAccessAnswersNothingForAnotherKind) {
    const Value text("42");
    const Value number(Number::fromSigned(42));
    EXPECT_NE(text.text(), nullptr);
    EXPECT_EQ(text.number(), nullptr);
    EXPECT_EQ(number.text(), nullptr);
    // find on a Value that is not a dictionary returns null instead of failing.
    EXPECT_EQ(number.find("key"), nullptr);

    const Value entry(Value::Dictionary{{"executable", Value("/bin/echo")}});
    ASSERT_NE(entry.find("executable"), nullptr);
    EXPECT_EQ(*entry.find("executable")->text(), "/bin/echo");
    // A key that is absent from a dictionary also gives null, just as asking for a different kind
    // does.
    EXPECT_EQ(entry.find("arguments"), nullptr);
    // A default-constructed Value has the null kind.
    EXPECT_EQ(Value().kind(), Value::Kind::null);
}

}  // namespace
}  // namespace dorvan::platform
