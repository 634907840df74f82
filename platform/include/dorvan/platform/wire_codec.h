// The wire form of the values that cross the service boundary: a frame is a
// 4-byte big-endian length followed by exactly that many bytes holding one
// CBOR (RFC 8949) data item.
//
// Decoding is the first thing outside input meets, so it refuses rather than
// guesses: nesting deeper than kMaximumNestingDepth, an array or map that
// declares more elements than bytes remain, indefinite lengths, tags,
// undefined and other simple values, text that is not valid UTF-8, a map key
// that is not text or that repeats, a negative integer below the signed 64-bit
// range, and any byte after the one item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dorvan/platform/value.h"

namespace dorvan::platform {

inline constexpr std::size_t kFrameHeaderBytes = 4;

// Containers may nest this deep (the outermost counts as 1). The deepest valid
// call is five levels: call, argument list, request array, entry, argument
// array.
inline constexpr std::size_t kMaximumNestingDepth = 16;

// At most this many items (scalars and containers) in one decoded value. The
// largest valid call holds about 5,000; without a count, a frame of one-byte
// items would grow some fifty times in memory once decoded.
inline constexpr std::size_t kMaximumItems = 65'536;

// The largest request the policy can accept, in CBOR bytes: 128 entries, each
// with the longest allowed executable path, 32 arguments of 4096 bytes and the
// three kill-identity fields with a 4096-byte path and 64-bit numbers, wrapped
// in the call envelope. A frame may exceed it by a small margin; anything
// larger can only be refused by the policy, so it is not read at all.
namespace request_size {
inline constexpr std::size_t kTextHeader4096 = 3;  // major type 3, 2-byte length
inline constexpr std::size_t kArgumentBytes = kTextHeader4096 + 4096;
inline constexpr std::size_t kEntryBytes =
    1                          // map header
    + 1 + 10 + 1 + 20          // "executable": "/usr/bin/dscacheutil"
    + 1 + 9 + 2                // "arguments": array header for 32
    + 32 * kArgumentBytes      // the arguments
    + 1 + 22 + kArgumentBytes  // "expectedExecutablePath": path
    + 1 + 20 + 9               // "expectedStartSeconds": 64-bit number
    + 2 + 25 + 9;              // "expectedStartMicroseconds" (over 23 bytes: 2-byte header)
inline constexpr std::size_t kEnvelopeBytes = 1 + 1 + 6 + 1 + 18  // {"method": "execute:withReply:"
                                              + 1 + 9 + 1         // "arguments": [
                                              + 2;                // array header for 128
}  // namespace request_size
inline constexpr std::size_t kMaximumRequestBytes =
    request_size::kEnvelopeBytes + 128 * request_size::kEntryBytes;
inline constexpr std::size_t kFrameMarginBytes = 64 * 1024;
inline constexpr std::size_t kMaximumRequestFrameBytes = kMaximumRequestBytes + kFrameMarginBytes;
static_assert(kMaximumRequestFrameBytes == 17'396'904);

// A reply carries at most 1 MiB of standard output and 1 MiB of standard
// error, decoded as UTF-8, plus its keys and status.
inline constexpr std::size_t kMaximumReplyFrameBytes = 2 * 1024 * 1024 + kFrameMarginBytes;

// One CBOR item to a Value and back. decodeCbor answers nothing for any input
// that is not exactly one well-formed item within the limits above.
std::optional<Value> decodeCbor(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encodeCbor(const Value& value);

// The header and the CBOR item of `value`, ready to send.
std::vector<std::uint8_t> encodeFrame(const Value& value);

// Collects the bytes of one frame as they arrive in pieces of any size.
class FrameReader {
  public:
    enum class State { empty, partial, complete, oversized };

    explicit FrameReader(std::size_t maximumPayloadBytes) : maximum_(maximumPayloadBytes) {}

    // Takes bytes up to the end of the current frame and answers how many it
    // took; the caller keeps the rest for the next frame.
    std::size_t append(std::span<const std::uint8_t> bytes);

    State state() const { return state_; }

    // The payload of a complete frame; the reader starts over empty.
    std::vector<std::uint8_t> takePayload();

  private:
    std::size_t maximum_;
    State state_ = State::empty;
    std::uint8_t header_[kFrameHeaderBytes] = {};
    std::size_t headerFilled_ = 0;
    std::size_t declared_ = 0;
    std::vector<std::uint8_t> payload_;
};

}  // namespace dorvan::platform
