#include "DorvanDomain/subprocess_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "DorvanDomain/bounded_command_output.h"
#include "auto_close_fd.h"
#include "boottime_clock.h"

extern char** environ;

namespace {

using Clock = DorvanBoottimeClock;
using Output = DorvanBoundedCommandOutput;
using Stream = DorvanCommandOutputStream;
using Termination = DorvanSubprocessTermination;

constexpr std::size_t readSize = 65536;
constexpr useconds_t pollInterval = 10000;
constexpr useconds_t terminationGrace = 100000;
constexpr auto reapWait = std::chrono::seconds(1);
constexpr auto finalDrainWait = std::chrono::seconds(1);
// Once output is over the limit every further byte is dropped; a drain pass
// still reads on to notice end of file, but only this many more chunks, so a
// child that writes endlessly cannot hold the loop away from its deadline.
constexpr int readsAfterTruncationPerPass = 16;
// A pipe holds 64 KiB by default, and the loop reads it only once per cycle: a
// child writing 1 MiB would block on a full pipe for about sixteen cycles.
// Pipes are therefore widened towards the output limit, up to this much.
constexpr std::int64_t largestPipeCapacity = 1 << 20;

struct Pipe {
    DorvanAutoCloseFd readEnd;
    DorvanAutoCloseFd writeEnd;
};

struct PipeResult {
    std::optional<Pipe> pipe;
    int errorCode = 0;
};

struct SpawnResult {
    enum class Kind { spawned, failed };
    Kind kind;
    std::int32_t value;  // the child's process ID, or an error number

    static SpawnResult spawned(pid_t pid) { return {Kind::spawned, pid}; }
    static SpawnResult failed(int error) { return {Kind::failed, error}; }
};

// The parent's read ends, owned by supervision from hand-over on; closed
// standard output first on every way out.
struct OutputDescriptors {
    DorvanAutoCloseFd standardOutput;
    DorvanAutoCloseFd standardError;

    ~OutputDescriptors() {
        standardOutput.reset();
        standardError.reset();
    }
};

using ReadBuffer = std::unique_ptr<std::uint8_t[]>;

// The run is over once its result is made, so the collected bytes move into
// it rather than being copied (up to the whole output limit).
DorvanSubprocessResult result(Output& output, std::int32_t status, Termination termination) {
    return {status, output.takeStandardOutput(), output.takeStandardError(), termination};
}

DorvanSubprocessResult failure(Termination termination) { return {126, {}, {}, termination}; }

// Moves a descriptor that landed on 0, 1 or 2 (possible when the parent runs
// with its standard descriptors closed) above them, so no pipe end of the
// parent is ever mistaken for a standard descriptor.
int moveAboveStandardDescriptors(DorvanAutoCloseFd& descriptor) {
    if (descriptor.get() > 2) {
        return 0;
    }
    const int moved = ::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return errno;
    }
    descriptor = DorvanAutoCloseFd(moved);
    return 0;
}

// Asks the kernel for a pipe of `capacity` bytes; the kernel may give less or
// refuse, and a refusal leaves the default, which only costs speed.
void widenPipe(const Pipe& pipe, std::int64_t capacity) {
    const int wanted = static_cast<int>(std::min(capacity, largestPipeCapacity));
    if (::fcntl(pipe.writeEnd.get(), F_GETPIPE_SZ) < wanted) {
        ::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, wanted);
    }
}

PipeResult makePipe(std::int64_t capacity) {
    int descriptors[2] = {-1, -1};
    if (::pipe(descriptors) != 0) {
        return {std::nullopt, errno};
    }
    Pipe pipe{DorvanAutoCloseFd(descriptors[0]), DorvanAutoCloseFd(descriptors[1])};
    widenPipe(pipe, capacity);
    if (const int error = moveAboveStandardDescriptors(pipe.readEnd); error != 0) {
        return {std::nullopt, error};
    }
    if (const int error = moveAboveStandardDescriptors(pipe.writeEnd); error != 0) {
        return {std::nullopt, error};
    }
    return {std::move(pipe), 0};
}

int configureNonblocking(std::initializer_list<int> descriptors) {
    for (const int descriptor : descriptors) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags == -1) {
            return errno;
        }
        if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
            return errno;
        }
    }
    return 0;
}

struct FreeDeleter {
    void operator()(char* copy) const { std::free(copy); }
};

SpawnResult spawnWithConfiguredActions(const std::string& executable,
                                       std::span<const std::string> arguments,
                                       const posix_spawn_file_actions_t& fileActions) {
    posix_spawnattr_t attributes;
    if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
        return SpawnResult::failed(error);
    }
    // The child leads a new process group (group 0 means its own pid), so the
    // whole tree it starts can be stopped with one signal to the group.
    int error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    if (error == 0) {
        error = ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (error != 0) {
        ::posix_spawnattr_destroy(&attributes);
        return SpawnResult::failed(error);
    }

    std::vector<std::unique_ptr<char, FreeDeleter>> copies;
    copies.reserve(arguments.size() + 1);
    auto copy = [&copies](const std::string& text) {
        copies.emplace_back(::strdup(text.c_str()));
        return copies.back() != nullptr;
    };
    bool copied = copy(executable);
    for (std::size_t index = 0; copied && index < arguments.size(); ++index) {
        copied = copy(arguments[index]);
    }
    if (!copied) {
        ::posix_spawnattr_destroy(&attributes);
        return SpawnResult::failed(ENOMEM);
    }
    std::vector<char*> argumentVector;
    argumentVector.reserve(copies.size() + 1);
    for (const auto& argument : copies) {
        argumentVector.push_back(argument.get());
    }
    argumentVector.push_back(nullptr);

    pid_t processIdentifier = 0;
    error = ::posix_spawn(&processIdentifier, executable.c_str(), &fileActions, &attributes,
                          argumentVector.data(), environ);
    copies.clear();
    ::posix_spawnattr_destroy(&attributes);
    return error == 0 ? SpawnResult::spawned(processIdentifier) : SpawnResult::failed(error);
}

// The child starts with exactly descriptors 1 and 2 open, each the write end
// of its pipe: standard input is closed, and every descriptor from 3 up is
// closed, so pipes that concurrent runs hold never leak into this child.
SpawnResult spawn(const std::string& executable, std::span<const std::string> arguments,
                  const Pipe& standardOutputPipe, const Pipe& standardErrorPipe) {
    posix_spawn_file_actions_t fileActions;
    if (const int error = ::posix_spawn_file_actions_init(&fileActions); error != 0) {
        return SpawnResult::failed(error);
    }
    const int registered[] = {
        ::posix_spawn_file_actions_addclose(&fileActions, 0),
        ::posix_spawn_file_actions_adddup2(&fileActions, standardOutputPipe.writeEnd.get(), 1),
        ::posix_spawn_file_actions_adddup2(&fileActions, standardErrorPipe.writeEnd.get(), 2),
        ::posix_spawn_file_actions_addclosefrom_np(&fileActions, 3),
    };
    for (const int error : registered) {
        if (error != 0) {
            ::posix_spawn_file_actions_destroy(&fileActions);
            return SpawnResult::failed(error);
        }
    }
    const SpawnResult spawned = spawnWithConfiguredActions(executable, arguments, fileActions);
    ::posix_spawn_file_actions_destroy(&fileActions);
    return spawned;
}

// Reads everything the pipe holds now. Answers 0, or the error number of a
// failed read.
int drain(int descriptor, Stream stream, bool& isOpen, Output& output, std::uint8_t* buffer) {
    if (!isOpen) {
        return 0;
    }
    int readsAfterTruncation = 0;
    for (;;) {
        if (output.wasTruncated() && readsAfterTruncation++ == readsAfterTruncationPerPass) {
            return 0;
        }
        const ssize_t count = ::read(descriptor, buffer, readSize);
        if (count > 0) {
            output.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count)),
                          stream);
            continue;
        }
        if (count == 0) {
            isOpen = false;
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return errno;
    }
}

void updateWaitStatus(pid_t processIdentifier, std::optional<int>& waitStatus) {
    if (waitStatus) {
        return;
    }
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(processIdentifier, &status, WNOHANG);
        if (reaped == processIdentifier) {
            waitStatus = status;
            return;
        }
        if (reaped == -1 && errno == EINTR) {
            continue;
        }
        if (reaped == -1 && errno == ECHILD) {
            // Someone else reaped the child; all that is known is that it
            // ended, which reads as exit code 0.
            waitStatus = 0;
        }
        return;
    }
}

void reapIfNeeded(pid_t processIdentifier, std::optional<int>& waitStatus) {
    if (waitStatus) {
        return;
    }
    const auto limit = Clock::now() + reapWait;
    while (Clock::now() < limit) {
        updateWaitStatus(processIdentifier, waitStatus);
        if (waitStatus) {
            return;
        }
        ::usleep(pollInterval);
    }
}

void reap(pid_t processIdentifier) {
    std::optional<int> waitStatus;
    reapIfNeeded(processIdentifier, waitStatus);
}

void signalProcessGroup(pid_t processIdentifier, int signal) {
    if (::kill(-processIdentifier, signal) != 0 && errno != ESRCH) {
        ::kill(processIdentifier, signal);
    }
}

// Both signals always go out, with the grace period between them, whatever
// the first one achieved: a descendant may ignore SIGTERM.
void terminateProcessGroup(pid_t processIdentifier) {
    signalProcessGroup(processIdentifier, SIGTERM);
    ::usleep(terminationGrace);
    signalProcessGroup(processIdentifier, SIGKILL);
}

void drainAfterTermination(const OutputDescriptors& descriptors, Output& output,
                           std::uint8_t* buffer) {
    const auto limit = Clock::now() + finalDrainWait;
    bool standardOutputOpen = true;
    bool standardErrorOpen = true;
    while ((standardOutputOpen || standardErrorOpen) && Clock::now() < limit) {
        const int outputError = drain(descriptors.standardOutput.get(), Stream::standardOutput,
                                      standardOutputOpen, output, buffer);
        const int errorError = drain(descriptors.standardError.get(), Stream::standardError,
                                     standardErrorOpen, output, buffer);
        if (outputError != 0 || errorError != 0) {
            return;
        }
        if (standardOutputOpen || standardErrorOpen) {
            ::usleep(pollInterval);
        }
    }
}

DorvanSubprocessResult completedResult(int waitStatus, Output& output) {
    const int signal = waitStatus & 0x7f;
    if (signal != 0) {
        return result(output, 128 + signal, Termination::signaled(signal));
    }
    return result(output, (waitStatus >> 8) & 0xff, Termination::exited());
}

DorvanSubprocessResult supervise(pid_t processIdentifier, OutputDescriptors descriptors,
                                 Output output, std::chrono::nanoseconds deadline,
                                 const std::function<bool()>& cancellationRequested) {
    std::optional<int> waitStatus;
    bool standardOutputOpen = true;
    bool standardErrorOpen = true;
    const auto deadlineInstant = Clock::now() + deadline;
    const ReadBuffer buffer(new std::uint8_t[readSize]);

    auto stopped = [&](std::int32_t status, Termination termination) {
        terminateProcessGroup(processIdentifier);
        reapIfNeeded(processIdentifier, waitStatus);
        drainAfterTermination(descriptors, output, buffer.get());
        return result(output, status, termination);
    };
    auto readFailed = [&](int error) {
        terminateProcessGroup(processIdentifier);
        reapIfNeeded(processIdentifier, waitStatus);
        return result(output, 74, Termination::inputOutputFailed(error));
    };

    for (;;) {
        if (const int error = drain(descriptors.standardOutput.get(), Stream::standardOutput,
                                    standardOutputOpen, output, buffer.get());
            error != 0) {
            return readFailed(error);
        }
        if (const int error = drain(descriptors.standardError.get(), Stream::standardError,
                                    standardErrorOpen, output, buffer.get());
            error != 0) {
            return readFailed(error);
        }
        updateWaitStatus(processIdentifier, waitStatus);
        // The order of these tests decides ties within one cycle: the output
        // limit beats completion, completion beats cancellation, and
        // cancellation beats the deadline.
        if (output.wasTruncated()) {
            return stopped(74, Termination::outputLimitExceeded());
        }
        if (!standardOutputOpen && !standardErrorOpen && waitStatus) {
            return completedResult(*waitStatus, output);
        }
        if (cancellationRequested && cancellationRequested()) {
            return stopped(130, Termination::cancelled());
        }
        if (Clock::now() >= deadlineInstant) {
            return stopped(124, Termination::timedOut());
        }
        ::usleep(pollInterval);
    }
}

}  // namespace

DorvanSubprocessResult DorvanSubprocessRunner::run(
    const std::string& executable, std::span<const std::string> arguments,
    std::int64_t maximumOutputBytes, std::chrono::nanoseconds deadline,
    const std::function<bool()>& cancellationRequested) {
    if (maximumOutputBytes < 1 || deadline <= std::chrono::nanoseconds::zero()) {
        return failure(Termination::launchFailed(EINVAL));
    }
    auto made = Output::make(maximumOutputBytes);
    auto* output = std::get_if<Output>(&made);
    if (output == nullptr) {
        return failure(Termination::launchFailed(EINVAL));
    }

    PipeResult standardOutputPipe = makePipe(maximumOutputBytes);
    if (!standardOutputPipe.pipe) {
        return failure(Termination::launchFailed(standardOutputPipe.errorCode));
    }
    PipeResult standardErrorPipe = makePipe(maximumOutputBytes);
    if (!standardErrorPipe.pipe) {
        return failure(Termination::launchFailed(standardErrorPipe.errorCode));
    }
    Pipe& outputPipe = *standardOutputPipe.pipe;
    Pipe& errorPipe = *standardErrorPipe.pipe;

    const SpawnResult spawned = spawn(executable, arguments, outputPipe, errorPipe);
    // From here only the child holds the write ends, so the read ends see end
    // of file once the child and everything that inherited them are done.
    outputPipe.writeEnd.reset();
    errorPipe.writeEnd.reset();
    if (spawned.kind == SpawnResult::Kind::failed) {
        outputPipe.readEnd.reset();
        errorPipe.readEnd.reset();
        return failure(Termination::launchFailed(spawned.value));
    }

    const pid_t child = spawned.value;
    if (const int error = configureNonblocking({outputPipe.readEnd.get(), errorPipe.readEnd.get()});
        error != 0) {
        terminateProcessGroup(child);
        reap(child);
        outputPipe.readEnd.reset();
        errorPipe.readEnd.reset();
        return failure(Termination::inputOutputFailed(error));
    }
    return supervise(child,
                     OutputDescriptors{std::move(outputPipe.readEnd), std::move(errorPipe.readEnd)},
                     std::move(*output), deadline, cancellationRequested);
}
