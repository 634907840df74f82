// Output of one child process, collected up to one byte limit shared by its
// standard output and standard error. Bytes beyond the limit are dropped and
// only remembered in `wasTruncated`, so a run's memory for output is bounded
// by the limit however much the child writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

enum class DorvanCommandOutputStream { standardOutput, standardError };

enum class DorvanCommandOutputError { invalidMaximumBytes };

class DorvanBoundedCommandOutput {
public:
    // The only way to make a buffer: a limit below 1 yields the error and no
    // buffer at all.
    static std::variant<DorvanBoundedCommandOutput, DorvanCommandOutputError> make(
        std::int64_t maximumBytes);

    // Keeps the leading bytes of `chunk` that still fit under the shared
    // limit; room goes to whichever stream's chunk arrives first. An empty
    // chunk changes nothing, not even `wasTruncated`.
    void append(std::span<const std::uint8_t> chunk, DorvanCommandOutputStream to);
    void append(std::string_view chunk, DorvanCommandOutputStream to);

    std::int64_t maximumBytes() const { return maximumBytes_; }
    const std::string& standardOutput() const { return standardOutput_; }
    const std::string& standardError() const { return standardError_; }
    bool wasTruncated() const { return wasTruncated_; }

    // Moves the collected bytes out; the buffer is spent afterwards.
    std::string takeStandardOutput() { return std::move(standardOutput_); }
    std::string takeStandardError() { return std::move(standardError_); }

    friend bool operator==(const DorvanBoundedCommandOutput&,
                           const DorvanBoundedCommandOutput&) = default;

private:
    explicit DorvanBoundedCommandOutput(std::int64_t maximumBytes) : maximumBytes_(maximumBytes) {}

    std::int64_t maximumBytes_;
    std::string standardOutput_;
    std::string standardError_;
    bool wasTruncated_ = false;
};
