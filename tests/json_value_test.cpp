/*
 * Checks readJsonValue, which reads JSON text into a platform Value and reports an optional value
 * plus a failure text. The cases pin how each JSON kind maps to Value and Number, and that
 * repeated keys and escaped NULs survive. They also pin that anything other than one value within
 * maximumJsonNesting fails.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dorvan::client {
namespace {

using platform::Number;
using platform::Value;

TEST(JsonValueTest, EveryJsonKindBecomesItsValue) {
    // -1 reads as signed and 18446744073709551615, which is UINT64_MAX, reads as unsigned; 1.5 and
    // the exponent form 1e3 read as floating, 1e3 as 1000.0, and null becomes the empty Value().
    const auto reading = readJsonValue(
        R"( [ {"executable": "/bin/kill", "arguments": ["-TERM", "4242"]},
              -1, 18446744073709551615, 1.5, 1e3, true, false, null, "t\u00e9xt" ] )");
    ASSERT_TRUE(reading.value) << reading.failure;
    const Value expected(Value::Array{
        Value(Value::Dictionary{{"executable", Value("/bin/kill")},
                                {"arguments", Value(Value::Array{"-TERM", "4242"})}}),
        Number::fromSigned(-1),
        Number::fromUnsigned(UINT64_MAX),
        Number::fromFloating(1.5),
        Number::fromFloating(1000.0),
        Number::fromBoolean(true),
        Number::fromBoolean(false),
        Value(),
        Value("t\u00e9xt"),
    });
    EXPECT_EQ(*reading.value, expected);
}

TEST(JsonValueTest, NonNegativeIntegersAreUnsignedAndHugeOnesFloating) {
    EXPECT_EQ(readJsonValue("0").value, Value(Number::fromUnsigned(0)));
    // The minus sign keeps zero signed, so 0 and -0 read as different Numbers; one past UINT64_MAX
    // no longer fits the unsigned form and falls back to floating.
    EXPECT_EQ(readJsonValue("-0").value, Value(Number::fromSigned(0)));
    EXPECT_EQ(readJsonValue("18446744073709551616").value,
              Value(Number::fromFloating(18446744073709551616.0)));
}

TEST(JsonValueTest, RepeatedKeyKeepsTheLastValue) {
    EXPECT_EQ(readJsonValue(R"({"a": 1, "a": "two"})").value,
              Value(Value::Dictionary{{"a", Value("two")}}));
}

TEST(JsonValueTest, EscapedNulSurvivesForThePolicyToRefuse) {
    // The length 3 keeps the NUL; built from a plain C string, the text would end before it.
    EXPECT_EQ(readJsonValue(R"("a\u0000b")").value, Value(std::string("a\0b", 3)));
}

TEST(JsonValueTest, InputThatIsNotOneJsonValueFails) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"white space only", "  \n"},
        {"unterminated array", "[1, 2"},
        {"trailing garbage", "[] []"},
        {"trailing comma", "[1,]"},
        {"bare word", "purge"},
        {"invalid UTF-8 in a string", "[\"\xff\"]"},
        {"lone surrogate escape", R"(["\ud800"])"},
        {"single quotes", "['a']"},
        {"too deep",
         std::string(maximumJsonNesting + 1, '[') + std::string(maximumJsonNesting + 1, ']')},
    };
    for (const auto& c : cases) {
        const auto reading = readJsonValue(c.text);
        EXPECT_FALSE(reading.value) << c.name;
        EXPECT_FALSE(reading.failure.empty()) << c.name;
        // Each failure must be a non-empty message on a single line.
        EXPECT_EQ(reading.failure.find('\n'), std::string::npos) << c.name;
    }
}

TEST(JsonValueTest, NestingUpToTheLimitReads) {
    // Exactly maximumJsonNesting levels must read, so the limit is inclusive; one level more fails
    // in the test above.
    const auto reading =
        readJsonValue(std::string(maximumJsonNesting, '[') + std::string(maximumJsonNesting, ']'));
    EXPECT_TRUE(reading.value) << reading.failure;
}

}  // namespace
}  // namespace dorvan::client
