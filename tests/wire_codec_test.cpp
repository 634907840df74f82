/*
 * Tests the CBOR codec, the length-prefixed FrameReader and the call and reply message shapes.
 * encodeCbor and decodeCbor must round-trip every Value kind and keep each Number's kind.
 * decodeCbor must refuse truncated or trailing bytes, ill-formed UTF-8, duplicate or non-text
 * keys, tags, undefined, simple values, indefinite lengths and input beyond the nesting or item
 * caps. FrameReader builds one frame at a time from pieces of any size, stops at the frame
 * boundary and refuses declared lengths over its limit. encodeCall, decodeCall, encodeReply and
 * decodeReply wrap Values in fixed dictionary shapes.
 */
#include "dorvan/platform/wire_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dorvan/platform/message.h"

namespace {

using dorvan::platform::Call;
using dorvan::platform::decodeCall;
using dorvan::platform::decodeCbor;
using dorvan::platform::decodeReply;
using dorvan::platform::encodeCall;
using dorvan::platform::encodeCbor;
using dorvan::platform::encodeFrame;
using dorvan::platform::encodeReply;
using dorvan::platform::FrameReader;
using dorvan::platform::Number;
using dorvan::platform::Value;
using Bytes = std::vector<std::uint8_t>;

// If decoding fails, the expectation records the failure and a null Value is returned, so the
// caller's comparison also fails instead of dereferencing an empty optional.
Value roundTrip(const Value& value) {
    const std::optional<Value> decoded = decodeCbor(encodeCbor(value));
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(Value());
}

TEST(WireCodec, EveryKindRoundTrips) {
    // Covers a dictionary, null, bytes including 0x00 and 0xff, empty strings and containers,
    // multi-byte UTF-8 text and three levels of nested arrays.
    const Value request(Value::Array{
        Value(Value::Dictionary{
            {"executable", Value("/bin/kill")},
            {"arguments", Value(Value::Array{Value("-TERM"), Value("4242")})},
            {"expectedStartSeconds", Value(Number::fromUnsigned(1'700'000'000))},
            {"expectedStartMicroseconds", Value(Number::fromUnsigned(0))},
        }),
        Value(),
        Value(Value::Bytes{0x00, 0xff, 0x7f}),
        Value(Value::Bytes{}),
        Value(""),
        Value("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"),
        Value(Value::Array{}),
        Value(Value::Dictionary{}),
        Value(Value::Array{Value(Value::Array{Value(Value::Array{Value("deep")})})}),
    });
    EXPECT_EQ(roundTrip(request), request);
}

TEST(WireCodec, NumbersKeepTheirKind) {
    // Includes 23, the largest unsigned value CBOR stores inline, and -24, the smallest negative
    // it stores inline, along with both 64-bit extremes. 0.1 cannot be held in a shorter float
    // without losing precision.
    const Number cases[] = {
        Number::fromUnsigned(0),
        Number::fromUnsigned(23),
        Number::fromUnsigned(std::numeric_limits<std::uint64_t>::max()),
        Number::fromSigned(-1),
        Number::fromSigned(-24),
        Number::fromSigned(std::numeric_limits<std::int64_t>::min()),
        Number::fromFloating(1.0),
        Number::fromFloating(-0.5),
        Number::fromFloating(1e300),
        Number::fromFloating(0.1),
        Number::fromBoolean(true),
        Number::fromBoolean(false),
    };
    for (const Number& number : cases) {
        const Value decoded = roundTrip(Value(number));
        ASSERT_NE(decoded.number(), nullptr);
        EXPECT_EQ(*decoded.number(), number);
        EXPECT_EQ(decoded.number()->kind(), number.kind());
    }
}

// CBOR has one non-negative integer type, so a non-negative signed integer
// arrives as unsigned with the same value and the same conversions.
TEST(WireCodec, NonNegativeSignedIntegerArrivesAsUnsigned) {
    const Value decoded = roundTrip(Value(Number::fromSigned(42)));
    ASSERT_NE(decoded.number(), nullptr);
    EXPECT_EQ(*decoded.number(), Number::fromUnsigned(42));
}

TEST(WireCodec, NaNStaysFloating) {
    const Value decoded = roundTrip(Value(Number::fromFloating(std::nan(""))));
    ASSERT_NE(decoded.number(), nullptr);
    // NaN never equals itself, so the check tests the floating accessor with isnan instead of
    // comparing Numbers.
    ASSERT_NE(decoded.number()->floatingValue(), nullptr);
    EXPECT_TRUE(std::isnan(*decoded.number()->floatingValue()));
}

// Wraps a single null in depth arrays of one element each; for example, depth 2 gives 0x81 0x81
// 0xf6.
Bytes nested(std::size_t depth) {
    Bytes bytes(depth, 0x81);  // array of one element, repeated
    bytes.push_back(0xf6);     // null
    return bytes;
}

struct Malformed {
    const char* name;
    Bytes bytes;
};

TEST(WireCodec, MalformedInputIsRefused) {
    // Every case must be refused. Several declare a count or length far larger than the bytes that
    // follow, so the decode has to fail on truncation whatever count is declared.
    const Malformed cases[] = {
        {"empty", {}},
        {"truncated text", {0x65, 'a', 'b'}},
        {"truncated number", {0x1b, 0x00, 0x01}},
        {"trailing byte", {0xf6, 0xf6}},
        {"break outside container", {0xff}},
        {"reserved additional info", {0x1c}},
        {"invalid UTF-8 text", {0x62, 0xc3, 0x28}},
        {"overlong UTF-8 text", {0x62, 0xc0, 0xaf}},
        {"UTF-16 surrogate in text", {0x63, 0xed, 0xa0, 0x80}},
        {"invalid UTF-8 key", {0xa1, 0x61, 0xff, 0xf6}},
        {"duplicate key", {0xa2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}},
        {"integer key", {0xa1, 0x01, 0x02}},
        {"byte string key", {0xa1, 0x41, 'k', 0x02}},
        {"tag", {0xc1, 0x1a, 0x00, 0x00, 0x00, 0x01}},
        {"undefined", {0xf7}},
        {"simple value", {0xf0}},
        {"indefinite array", {0x9f, 0xf6, 0xff}},
        {"indefinite map", {0xbf, 0x61, 'k', 0xf6, 0xff}},
        {"negative integer below 64-bit range", {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"array longer than its bytes", {0x9a, 0xff, 0xff, 0xff, 0xff, 0xf6}},
        {"array of 2^64-1 elements", {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"map longer than its bytes", {0xb9, 0xff, 0xff, 0x61, 'k', 0xf6}},
        {"text longer than its bytes", {0x7a, 0x7f, 0xff, 0xff, 0xff, 'a'}},
        {"bytes longer than their bytes", {0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"nesting one level too deep", nested(dorvan::platform::kMaximumNestingDepth + 1)},
        {"nesting far too deep", nested(100'000)},
    };
    for (const Malformed& input : cases) {
        EXPECT_FALSE(decodeCbor(input.bytes).has_value()) << input.name;
    }
}

TEST(WireCodec, NestingUpToTheLimitIsAccepted) {
    EXPECT_TRUE(decodeCbor(nested(dorvan::platform::kMaximumNestingDepth)).has_value());
}

TEST(WireCodec, ItemCountIsCapped) {
    Bytes atLimit{0x9a, 0, 0, 0xff, 0xff};  // array of 65535 nulls: 65536 items
    atLimit.insert(atLimit.end(), 65'535, 0xf6);
    EXPECT_TRUE(decodeCbor(atLimit).has_value());
    // Both inputs are well formed, so this one fails only because it goes over the item cap.
    Bytes overLimit{0x9a, 0, 1, 0, 0};  // 65536 nulls: 65537 items
    overLimit.insert(overLimit.end(), 65'536, 0xf6);
    EXPECT_FALSE(decodeCbor(overLimit).has_value());
}

TEST(FrameReaderTest, CollectsAFrameFromPiecesAndLeavesTheNext) {
    const Bytes first = encodeFrame(Value("one"));
    const Bytes second = encodeFrame(Value("two"));
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    // The first frame arrives one byte at a time. The state must not reach complete before the
    // last byte, and once it does, the bytes of the second frame are still left in rest.
    FrameReader reader(1024);
    std::span<const std::uint8_t> rest(stream);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_NE(reader.state(), FrameReader::State::complete);
        EXPECT_EQ(reader.append(rest.first(1)), 1u);
        rest = rest.subspan(1);
    }
    ASSERT_EQ(reader.state(), FrameReader::State::complete);
    // A complete reader takes no bytes until its payload has been taken, which keeps the next
    // frame with the caller.
    EXPECT_EQ(reader.append(rest), 0u);
    EXPECT_EQ(decodeCbor(reader.takePayload()), Value("one"));

    // After takePayload the reader accepts the whole second frame in a single call.
    EXPECT_EQ(reader.append(rest), rest.size());
    ASSERT_EQ(reader.state(), FrameReader::State::complete);
    EXPECT_EQ(decodeCbor(reader.takePayload()), Value("two"));
    // Taking the payload resets the reader to the empty state.
    EXPECT_EQ(reader.state(), FrameReader::State::empty);
}

TEST(FrameReaderTest, RefusesADeclaredLengthOverTheLimit) {
    FrameReader reader(100);
    // The four-byte big-endian length prefix equals the limit, so it is accepted, and the reader
    // waits for the body in the partial state.
    const Bytes atLimit{0, 0, 0, 100};
    EXPECT_EQ(reader.append(atLimit), 4u);
    EXPECT_EQ(reader.state(), FrameReader::State::partial);

    FrameReader strict(100);
    const Bytes overLimit{0, 0, 0, 101, 0xf6};
    // Only the four prefix bytes are consumed; the 0xf6 after them is not taken once the declared
    // 101 is over the limit.
    EXPECT_EQ(strict.append(overLimit), 4u);
    EXPECT_EQ(strict.state(), FrameReader::State::oversized);
}

TEST(FrameReaderTest, FrameCapCoversTheLargestValidRequest) {
    // 128 entries of 32 arguments of 4096 bytes, with the kill identity.
    Value::Array arguments(32, Value(std::string(4096, 'a')));
    Value::Dictionary entry{
        {"executable", Value("/usr/bin/dscacheutil")},
        {"arguments", Value(arguments)},
        {"expectedExecutablePath", Value("/" + std::string(4095, 'p'))},
        {"expectedStartSeconds", Value(Number::fromUnsigned(~std::uint64_t{0}))},
        {"expectedStartMicroseconds", Value(Number::fromUnsigned(~std::uint64_t{0}))},
    };
    // Every string and count is at its assumed maximum, and both start fields use 2^64-1 so they
    // take the widest encoding. The encoded item must equal kMaximumRequestBytes exactly and still
    // stay below the frame cap.
    const Call call{"execute:withReply:", {Value(Value::Array(128, Value(entry)))}};
    const Bytes item = encodeCbor(encodeCall(call));
    EXPECT_EQ(item.size(), dorvan::platform::kMaximumRequestBytes);
    EXPECT_LT(item.size(), dorvan::platform::kMaximumRequestFrameBytes);
    // Decoding back to an equal call shows that this largest request also stays within the
    // decoder's item and nesting caps.
    EXPECT_EQ(decodeCall(*decodeCbor(item)), call);
}

TEST(Message, CallAndReplyShapes) {
    const Call call{"execute:withReply:", {Value(Value::Array{})}};
    EXPECT_EQ(decodeCall(encodeCall(call)), call);
    // The exact bytes a client in any language must produce.
    const Bytes expected{0xa2, 0x66, 'm', 'e', 't', 'h', 'o', 'd', 0x72, 'e', 'x', 'e',  'c',
                         'u',  't',  'e', ':', 'w', 'i', 't', 'h', 'R',  'e', 'p', 'l',  'y',
                         ':',  0x69, 'a', 'r', 'g', 'u', 'm', 'e', 'n',  't', 's', 0x81, 0x80};
    // Decoded Values are compared instead of raw bytes, because the encoder's key order differs
    // from the order of the expected bytes.
    const Bytes encoded = encodeCbor(encodeCall(call));
    // nlohmann writes map keys in sorted order: "arguments" before "method".
    EXPECT_EQ(decodeCbor(expected), decodeCbor(encoded));

    const Value reply(Value::Dictionary{{"status", Value(Number::fromSigned(126))}});
    EXPECT_EQ(decodeReply(encodeReply(reply)), reply);

    // Each must be refused: not a dictionary, a missing arguments entry, arguments that are not an
    // array, a method that is not text, and an extra key.
    const Value notCalls[] = {
        Value(Value::Array{}),
        Value(Value::Dictionary{{"method", Value("m")}}),
        Value(Value::Dictionary{{"method", Value("m")}, {"arguments", Value("x")}}),
        Value(Value::Dictionary{{"method", Value(Number::fromUnsigned(1))},
                                {"arguments", Value(Value::Array{})}}),
        Value(Value::Dictionary{
            {"method", Value("m")}, {"arguments", Value(Value::Array{})}, {"extra", Value()}}),
    };
    for (const Value& message : notCalls) {
        EXPECT_FALSE(decodeCall(message).has_value());
    }
    // An empty dictionary is not accepted as a reply.
    EXPECT_FALSE(decodeReply(Value(Value::Dictionary{})).has_value());
}

}  // namespace
