/*
 * Checks the byte-limited capture of a command's standard output and standard error. make refuses
 * limits below one. Both streams draw on one shared budget, filled in the order chunks arrive. The
 * truncation flag is set only once a byte is actually dropped, and equality compares the limit,
 * both texts and that flag.
 */
#include "DorvanDomain/bounded_command_output.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using Stream = DorvanCommandOutputStream;

// gtest's fatal assertions need a void function, so this uses EXPECT_TRUE; if make returned an
// error, std::get then throws bad_variant_access instead of handing back a value.
DorvanBoundedCommandOutput makeOutput(std::int64_t maximumBytes) {
    auto made = DorvanBoundedCommandOutput::make(maximumBytes);
    EXPECT_TRUE(std::holds_alternative<DorvanBoundedCommandOutput>(made));
    return std::get<DorvanBoundedCommandOutput>(std::move(made));
}

TEST(BoundedCommandOutputTest, LimitBelowOneIsRefused) {
    // Zero, minus one and the most negative value cover the refused range; the first accepted
    // limit is one, which gives an empty capture with no truncation.
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
        const auto made = DorvanBoundedCommandOutput::make(limit);
        ASSERT_TRUE(std::holds_alternative<DorvanCommandOutputError>(made)) << limit;
        EXPECT_EQ(std::get<DorvanCommandOutputError>(made),
                  DorvanCommandOutputError::invalidMaximumBytes);
    }
    const auto output = makeOutput(1);
    EXPECT_EQ(output.maximumBytes(), 1);
    EXPECT_TRUE(output.standardOutput().empty());
    EXPECT_FALSE(output.wasTruncated());
}

TEST(BoundedCommandOutputTest, StreamsShareOneLimitInArrivalOrder) {
    auto output = makeOutput(10);
    output.append("oooooo", Stream::standardOutput);
    EXPECT_EQ(output.standardOutput(), "oooooo");
    EXPECT_FALSE(output.wasTruncated());

    // Worked: with a limit of 10, six output bytes leave four, so this six-byte error chunk keeps
    // "eeee", drops two bytes and sets the flag.
    output.append("eeeeee", Stream::standardError);
    EXPECT_EQ(output.standardError(), "eeee");
    EXPECT_TRUE(output.wasTruncated());

    // The shared budget is spent, so even one more output byte is dropped and output stays at six
    // bytes.
    output.append("o", Stream::standardOutput);
    EXPECT_EQ(output.standardOutput(), "oooooo");
    EXPECT_EQ(output.standardError(), "eeee");
    EXPECT_TRUE(output.wasTruncated());
}

TEST(BoundedCommandOutputTest, ExactlyFullIsNotTruncatedUntilAByteIsDropped) {
    auto output = makeOutput(4);
    output.append("abcd", Stream::standardOutput);
    EXPECT_FALSE(output.wasTruncated());
    // An empty append to an exactly full capture drops nothing, so the flag stays false until the
    // single byte on the next line.
    output.append("", Stream::standardError);
    EXPECT_FALSE(output.wasTruncated());
    output.append("e", Stream::standardError);
    EXPECT_TRUE(output.wasTruncated());
    EXPECT_EQ(output.standardOutput(), "abcd");
    EXPECT_EQ(output.standardError(), "");

    // After truncation an empty append must leave every compared field as it was.
    const auto truncated = output;
    output.append("", Stream::standardOutput);
    EXPECT_EQ(output, truncated);
}

// A single chunk longer than the limit keeps its first three bytes rather than being refused
// whole.
TEST(BoundedCommandOutputTest, OneChunkLargerThanTheLimitKeepsItsPrefix) {
    auto output = makeOutput(3);
    output.append(std::string("abcdef"), Stream::standardError);
    EXPECT_EQ(output.standardError(), "abc");
    EXPECT_TRUE(output.wasTruncated());
}

TEST(BoundedCommandOutputTest, EqualityIncludesTheTruncationFlag) {
    auto filled = makeOutput(4);
    filled.append("abcd", Stream::standardOutput);
    auto overflowed = makeOutput(4);
    overflowed.append("abcdX", Stream::standardOutput);
    EXPECT_EQ(filled.standardOutput(), overflowed.standardOutput());
    EXPECT_NE(filled, overflowed);

    // Two appends that add up to the same bytes compare equal to one append, and an empty capture
    // with a different limit does not.
    auto same = makeOutput(4);
    same.append("ab", Stream::standardOutput);
    same.append("cd", Stream::standardOutput);
    EXPECT_EQ(filled, same);
    EXPECT_NE(makeOutput(4), makeOutput(5));
}

TEST(BoundedCommandOutputTest, CopiesAreIndependent) {
    auto original = makeOutput(8);
    original.append("ab", Stream::standardOutput);
    auto copy = original;
    copy.append("cd", Stream::standardOutput);
    EXPECT_EQ(original.standardOutput(), "ab");
    EXPECT_EQ(copy.standardOutput(), "abcd");
}

}  // namespace
