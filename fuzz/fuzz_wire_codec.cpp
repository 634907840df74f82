// Feeds arbitrary bytes to the frame reader in pieces whose sizes come from
// the input itself, and every complete frame to the CBOR decoder. Whatever
// decodes must encode and decode again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dorvan/platform/message.h"
#include "dorvan/platform/wire_codec.h"

using dorvan::platform::decodeCbor;
using dorvan::platform::FrameReader;

namespace {

void checkDecoded(std::span<const std::uint8_t> payload) {
    const std::optional<dorvan::platform::Value> value = decodeCbor(payload);
    if (!value) {
        return;
    }
    if (!decodeCbor(dorvan::platform::encodeCbor(*value))) {
        std::abort();
    }
    (void)dorvan::platform::decodeCall(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the piece size, the rest is the stream.
    const std::size_t piece = std::size_t{data[0]} + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    checkDecoded(stream);

    FrameReader reader(64 * 1024);
    while (!stream.empty()) {
        std::span<const std::uint8_t> chunk = stream.first(std::min(piece, stream.size()));
        stream = stream.subspan(chunk.size());
        while (!chunk.empty()) {
            chunk = chunk.subspan(reader.append(chunk));
            if (reader.state() == FrameReader::State::oversized) {
                return 0;
            }
            if (reader.state() == FrameReader::State::complete) {
                checkDecoded(reader.takePayload());
            }
        }
    }
    return 0;
}
