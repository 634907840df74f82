/*
 * Implements the shared-limit buffer. `make` refuses limits below 1, and the byte-span overload of
 * `append` forwards to the string_view one, which measures the room left against the combined size
 * of both streams.
 */
#include "DorvanDomain/bounded_command_output.h"

#include <algorithm>

std::variant<DorvanBoundedCommandOutput, DorvanCommandOutputError> DorvanBoundedCommandOutput::make(
    std::int64_t maximumBytes) {
    if (maximumBytes < 1) {
        return DorvanCommandOutputError::invalidMaximumBytes;
    }
    return DorvanBoundedCommandOutput(maximumBytes);
}

void DorvanBoundedCommandOutput::append(std::string_view chunk, DorvanCommandOutputStream to) {
    if (chunk.empty()) {
        return;
    }
    const std::int64_t used =
        static_cast<std::int64_t>(standardOutput_.size() + standardError_.size());
    const std::int64_t remaining = maximumBytes_ - used;
    // With a limit of 10 and 7 bytes already held, a 5-byte chunk keeps 3 and marks truncation; a
    // full buffer keeps nothing but still marks it.
    if (remaining < 1) {
        wasTruncated_ = true;
        return;
    }
    const std::size_t kept =
        static_cast<std::size_t>(std::min<std::int64_t>(remaining, std::ssize(chunk)));
    std::string& target =
        to == DorvanCommandOutputStream::standardError ? standardError_ : standardOutput_;
    target.append(chunk.substr(0, kept));
    if (kept < chunk.size()) {
        wasTruncated_ = true;
    }
}

void DorvanBoundedCommandOutput::append(std::span<const std::uint8_t> chunk,
                                        DorvanCommandOutputStream to) {
    // Views the bytes as characters, so both overloads follow one rule.
    append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), to);
}
