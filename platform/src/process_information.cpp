/*
 * Looks up a process by pid through /proc and, when it is running, reports its executable path and
 * its start time as seconds and microseconds since the epoch. The stat file gives the state and
 * the start ticks, and zombie or dead states count as not running. The exe link is read next; if
 * it is missing, stat is read again to tell a process that exited from one that cannot be a
 * target. The start time adds the boot time from /proc/stat to the start ticks divided by the
 * clock rate. Each failure to read or parse yields failed rather than notRunning.
 */
#include "dorvan/platform/process_information.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

namespace {

// The start ticks count clock ticks since boot and are converted later using the tick rate from
// sysconf.
struct StatFields {
    char state;
    std::uint64_t startTicks;
};

// missing means the process is gone; failed means the answer is unknown, which callers must not
// treat as absence.
enum class ReadOutcome { read, missing, failed };

// Reads a whole small /proc file. `missing` when the file (that is, the
// process) does not exist.
ReadOutcome readSmallFile(const std::string& path, std::string& contents) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == ENOENT || errno == ESRCH ? ReadOutcome::missing : ReadOutcome::failed;
    }
    UniqueFd owner(descriptor);
    char buffer[4096];
    contents.clear();
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            contents.append(buffer, static_cast<std::size_t>(count));
            // Caps the contents at 65536 bytes, so a file that keeps producing data cannot grow
            // the string without limit; the read is then reported as failed.
            if (contents.size() > (1 << 16)) {
                return ReadOutcome::failed;
            }
            continue;
        }
        if (count == 0) {
            return ReadOutcome::read;
        }
        if (errno == EINTR) {
            continue;
        }
        // ESRCH during a read means the process vanished after the open.
        return errno == ESRCH ? ReadOutcome::missing : ReadOutcome::failed;
    }
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole text, so "12a" or an empty token is refused; a number that
    // overflows also gives an error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The command name in field 2 may hold spaces and parentheses, so fields are
// counted from the last ')'. Field 3 is the state, field 22 the start time.
std::optional<StatFields> parseStat(std::string_view stat) {
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(nameEnd + 1);
    std::optional<char> state;
    for (int field = 3; field <= 22; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        // find returns npos for the last token, and min clamps that to the length.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        if (field == 3 && token.size() == 1) {
            state = token[0];
        }
        if (field == 22) {
            const auto ticks = parseUnsigned(token);
            // A state token longer than one character leaves state unset, so parsing fails here.
            if (!state || !ticks) {
                return std::nullopt;
            }
            return StatFields{*state, *ticks};
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> bootTimeSeconds() {
    std::string stat;
    if (readSmallFile("/proc/stat", stat) != ReadOutcome::read) {
        return std::nullopt;
    }
    const std::size_t key = stat.find("\nbtime ");
    if (key == std::string::npos) {
        return std::nullopt;
    }
    // Skips the seven characters of the key; if no newline follows, substr runs to the end of the
    // text.
    const std::size_t start = key + 7;
    const std::size_t end = stat.find('\n', start);
    return parseUnsigned(std::string_view(stat).substr(start, end - start));
}

enum class PathOutcome { read, missing, failed };

PathOutcome readExecutablePath(pid_t pid, std::string& path) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const ssize_t count = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (count < 0) {
        return errno == ENOENT || errno == ESRCH ? PathOutcome::missing : PathOutcome::failed;
    }
    if (static_cast<std::size_t>(count) == sizeof buffer) {
        return PathOutcome::failed;  // possibly cut: never compare a partial path
    }
    path.assign(buffer, static_cast<std::size_t>(count));
    return PathOutcome::read;
}

bool isZombie(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

ObservedProcess notRunning() { return {ProcessLookup::notRunning, {}}; }
ObservedProcess failed() { return {ProcessLookup::failed, {}}; }

std::optional<StatFields> readStatFields(pid_t pid, ReadOutcome& outcome) {
    std::string stat;
    outcome = readSmallFile("/proc/" + std::to_string(pid) + "/stat", stat);
    return outcome == ReadOutcome::read ? parseStat(stat) : std::nullopt;
}

}  // namespace

ObservedProcess observeProcess(pid_t pid) {
    if (pid <= 0) {
        return notRunning();
    }
    ReadOutcome outcome;
    const auto fields = readStatFields(pid, outcome);
    if (outcome == ReadOutcome::missing) {
        return notRunning();
    }
    if (!fields) {
        return failed();
    }
    if (isZombie(fields->state)) {
        return notRunning();
    }

    ProcessIdentity identity;
    switch (readExecutablePath(pid, identity.executablePath)) {
        case PathOutcome::read:
            break;
        case PathOutcome::missing: {
            // Gone, or became a zombie, since the first read; a live process
            // without an executable (a kernel thread) cannot be a target.
            const auto again = readStatFields(pid, outcome);
            if (outcome == ReadOutcome::missing || (again && isZombie(again->state))) {
                return notRunning();
            }
            return failed();
        }
        case PathOutcome::failed:
            return failed();
    }

    // Both values are checked before any division, so a nonpositive tick rate never reaches the
    // division.
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto bootSeconds = bootTimeSeconds();
    if (ticksPerSecond <= 0 || !bootSeconds) {
        return failed();
    }
    const auto ticks = static_cast<std::uint64_t>(ticksPerSecond);
    // With 100 ticks per second and 12345 start ticks, this adds 123 seconds to the boot time, and
    // the next line gives 450000 microseconds.
    identity.startSeconds = *bootSeconds + fields->startTicks / ticks;
    identity.startMicroseconds = (fields->startTicks % ticks) * 1000000 / ticks;
    return {ProcessLookup::found, std::move(identity)};
}

}  // namespace dorvan::platform
