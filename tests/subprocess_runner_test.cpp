/*
 * Drives DorvanSubprocessRunner::run against a scripted test child whose arguments are a list of
 * actions. The tests pin down the status and Termination for each way a run can end: exit, signal,
 * deadline, cancellation, output limit and launch failure. After every test, the fixture checks
 * that no descriptor or child process was left in the test process. Tests that must alter
 * process-wide state run inside inForkedProcess.
 */
#include "DorvanDomain/subprocess_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Termination = DorvanSubprocessTermination;

const std::string child = DORVAN_TEST_CHILD;
constexpr std::int64_t oneMebibyte = 1 << 20;

int openDescriptorCount() {
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(directory)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor
}

// True while `pid` names a process that has not yet ended.
bool isLiveProcess(pid_t pid) {
    // Polls up to 100 times at 10 ms, about a second, because a killed process may not yet show as
    // a zombie. Answers true only if it is still running after all attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (stat == nullptr) {
            return false;
        }
        char state = '?';
        // Skips the pid and the parenthesised command name, then reads the one-letter state. Z or
        // X means the process has ended but not yet vanished.
        const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
        std::fclose(stat);
        if (read == 1 && (state == 'Z' || state == 'X')) {
            return false;
        }
        ::usleep(10000);  // a SIGKILL is delivered asynchronously
    }
    return true;
}

// Every run must leave the test process as it found it: the same open
// descriptors and no child, reaped or not.
class SubprocessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { descriptorsBefore_ = openDescriptorCount(); }
    void TearDown() override {
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor was left open";
        // With WNOHANG, -1 with ECHILD means no child exists at all. A result of 0 would mean a
        // live child, and a pid would mean a zombie waiting to be reaped.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
    }

    static DorvanSubprocessResult runChild(std::vector<std::string> actions,
                                           std::int64_t limit = oneMebibyte,
                                           std::chrono::nanoseconds deadline = 5s) {
        return DorvanSubprocessRunner::run(child, actions, limit, deadline);
    }

private:
    int descriptorsBefore_ = 0;
};

TEST_F(SubprocessRunnerTest, ReadinessProbe) {
    const std::vector<std::string> arguments{"dorvan-helper-ready"};
    const auto result = DorvanSubprocessRunner::run("/bin/echo", arguments, oneMebibyte, 15s);
    EXPECT_EQ(result, (DorvanSubprocessResult{0, "dorvan-helper-ready\n", "", Termination::exited()}));
}

struct EndCase {
    const char* name;
    std::vector<std::string> actions;
    std::int32_t status;
    Termination termination;
};

TEST_F(SubprocessRunnerTest, StatusFollowsHowTheChildEnded) {
    // A child killed by a signal reports 128 plus the signal number (9 gives 137, 15 gives 143),
    // while Termination keeps the signal itself. Closing standard output early must not end the
    // run; the exit code 4 still arrives.
    const EndCase cases[] = {
        {"exit code", {"exit", "3"}, 3, Termination::exited()},
        {"exit code 255", {"exit", "255"}, 255, Termination::exited()},
        {"killed", {"signal", "9"}, 137, Termination::signaled(9)},
        {"terminated", {"signal", "15"}, 143, Termination::signaled(15)},
        {"stdout closed early, exits later", {"close-stdout", "sleep", "100", "exit", "4"}, 4,
         Termination::exited()},
    };
    for (const auto& c : cases) {
        const auto result = runChild(c.actions);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.termination, c.termination) << c.name;
    }
}

TEST_F(SubprocessRunnerTest, BothStreamsAreCollected) {
    const auto result = runChild({"out", "5", "err", "3", "exit", "0"});
    EXPECT_EQ(result, (DorvanSubprocessResult{0, "ooooo", "eee", Termination::exited()}));
}

TEST_F(SubprocessRunnerTest, DeadlineStopsTheChildAndKeepsEarlierOutput) {
    const auto result = runChild({"text", "before", "sleep", "30000"}, oneMebibyte, 300ms);
    // The deadline turns into status 124 and timedOut, and the text written before the long sleep
    // is still returned.
    EXPECT_EQ(result, (DorvanSubprocessResult{124, "before\n", "", Termination::timedOut()}));
}

TEST_F(SubprocessRunnerTest, DescendantHoldingThePipesKeepsTheRunGoingUntilTheDeadline) {
    // The child exits at once, but its descendant keeps the pipes open, so the run only ends at
    // the 300 ms deadline.
    const auto result = runChild({"descendant", "30000", "exit", "0"}, oneMebibyte, 300ms);
    EXPECT_EQ(result.status, 124);
    EXPECT_EQ(result.termination, Termination::timedOut());
    // The signal went to the whole group, so the descendant is gone too (or a
    // zombie waiting for whoever adopted it).
    ASSERT_EQ(result.standardOutput.rfind("descendant=", 0), 0u);
    // Strips the 11-character "descendant=" prefix and the trailing newline. For example,
    // "descendant=4242\n" is 16 bytes, so substr(11, 4) gives "4242".
    const std::string pid = result.standardOutput.substr(11, result.standardOutput.size() - 12);
    EXPECT_FALSE(isLiveProcess(std::stoi(pid)));
}

// Runs on many threads at once each get their own child's output and status,
// and leave nothing behind (checked by the fixture).
TEST_F(SubprocessRunnerTest, ConcurrentRunsKeepTheirOwnResults) {
    // 8 threads × 5 runs gives 40 runs. Each has a unique name such as "3-4", so a result swapped
    // between runs would be noticed.
    constexpr int threads = 8;
    constexpr int runsPerThread = 5;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread) {
        workers.emplace_back([thread, &mismatches] {
            for (int run = 0; run < runsPerThread; ++run) {
                const std::string name = std::to_string(thread) + "-" + std::to_string(run);
                const auto result = runChild({"text", name, "err", "2", "exit", "7"});
                if (result != DorvanSubprocessResult{7, name + "\n", "ee", Termination::exited()}) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(SubprocessRunnerTest, CancellationStopsTheChildInTheFirstCycle) {
    int asked = 0;
    const std::vector<std::string> actions{"text", "started", "sleep", "30000"};
    // The callback answers true on its first call, so the run is cancelled with status 130. asked
    // staying at 1 shows it is not consulted again afterwards.
    const auto result = DorvanSubprocessRunner::run(child, actions, oneMebibyte, 30s, [&] {
        ++asked;
        return true;
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.termination, Termination::cancelled());
    EXPECT_EQ(asked, 1);
}

TEST_F(SubprocessRunnerTest, ChildIgnoringTerminationIsKilled) {
    // The child ignores SIGTERM, yet the run still ends as timedOut within the deadline rather
    // than waiting out the long sleep.
    const auto result = runChild({"ignore-term", "sleep", "30000"}, oneMebibyte, 200ms);
    EXPECT_EQ(result.termination, Termination::timedOut());
}

TEST_F(SubprocessRunnerTest, OutputExactlyAtTheLimitIsKeptWhole) {
    // 60 + 40 = 100 bytes equals the limit of 100. The limit covers both streams together, and
    // reaching it exactly is not an overflow.
    const auto result = runChild({"out", "60", "err", "40", "exit", "0"}, 100);
    EXPECT_EQ(result.termination, Termination::exited());
    EXPECT_EQ(result.standardOutput.size(), 60u);
    EXPECT_EQ(result.standardError.size(), 40u);
}

TEST_F(SubprocessRunnerTest, OneByteOverTheLimitStopsTheRunEvenWhenTheChildExitsAtOnce) {
    // The child exits right after writing, usually within the cycle that
    // reads the overflow: the limit must still win over completion.
    const auto result = runChild({"out", "60", "err", "41", "exit", "0"}, 100);
    // 60 + 41 = 101 bytes gives status 74 and outputLimitExceeded, with exactly 100 bytes kept
    // across the two streams.
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.termination, Termination::outputLimitExceeded());
    EXPECT_EQ(result.standardOutput.size() + result.standardError.size(), 100u);
}

TEST_F(SubprocessRunnerTest, LargeOutputPastTheLimitIsCutAtTheLimit) {
    const auto result = runChild({"out", "3000000", "sleep", "30000"}, oneMebibyte, 10s);
    EXPECT_EQ(result.termination, Termination::outputLimitExceeded());
    // 3000000 bytes against a limit of 1048576: the output is cut to exactly the limit.
    EXPECT_EQ(result.standardOutput, std::string(oneMebibyte, 'o'));
}

TEST_F(SubprocessRunnerTest, MissingOrNonExecutableProgramFailsToLaunch) {
    char directory[] = "/tmp/dorvan-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string plainFile = std::string(directory) + "/plain";
    ::close(::open(plainFile.c_str(), O_CREAT | O_WRONLY, 0644));

    const auto missing = DorvanSubprocessRunner::run("/nonexistent/tool", {}, 100, 1s);
    // A failed launch reports status 126 with the errno of the failure and no output.
    EXPECT_EQ(missing, (DorvanSubprocessResult{126, "", "", Termination::launchFailed(ENOENT)}));
    const auto notExecutable = DorvanSubprocessRunner::run(plainFile, {}, 100, 1s);
    EXPECT_EQ(notExecutable,
              (DorvanSubprocessResult{126, "", "", Termination::launchFailed(EACCES)}));

    ::unlink(plainFile.c_str());
    ::rmdir(directory);
}

TEST_F(SubprocessRunnerTest, InvalidLimitsStartNothing) {
    const std::pair<std::int64_t, std::chrono::nanoseconds> cases[] = {
        {0, 1s}, {-1, 1s}, {100, 0s}, {100, -1ns}};
    for (const auto& [limit, deadline] : cases) {
        const auto result = runChild({"text", "must not run"}, limit, deadline);
        EXPECT_EQ(result, (DorvanSubprocessResult{126, "", "", Termination::launchFailed(EINVAL)}));
    }
}

TEST_F(SubprocessRunnerTest, ChildSeesOnlyItsTwoPipesAndLeadsItsOwnGroup) {
    // A descriptor of the parent without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Asserted to be 3 or higher, so the descriptor is not one the child's standard streams would
    // replace.
    ASSERT_GE(leaked, 3);
    const auto result = runChild({"fds", "stdin"});
    ::close(leaked);
    // The child reports open descriptors 1 and 2 only, that it leads its own process group, and
    // that descriptor 0 is closed (EBADF).
    EXPECT_EQ(result.standardOutput, "fds=1,2\nleader=yes\nstdin=EBADF\n");
}

TEST_F(SubprocessRunnerTest, ArgumentsReachTheChildExactly) {
    const auto withArguments = runChild({"argv", "", "two words", "é"});
    // The child echoes argv[0], the program path, then each argument on its own line, so the empty
    // argument shows as an empty line.
    EXPECT_EQ(withArguments.standardOutput, child + "\nargv\n\ntwo words\né\n");
    // Arguments are passed as C strings, so one containing NUL reaches the child cut at the first
    // NUL: "ab\0cd" arrives as "ab".
    const std::vector<std::string> cutAtNul{"argv", std::string("ab\0cd", 5)};
    EXPECT_EQ(DorvanSubprocessRunner::run(child, cutAtNul, 100, 5s).standardOutput,
              child + "\nargv\nab\n");
}

// Runs `body` in a forked copy of the test process and answers its exit code,
// so a test can change process-wide state (closed standard descriptors,
// ignored signals) without touching the test runner itself.
int inForkedProcess(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _Exit ends the copy without running atexit handlers or static destructors shared with
        // the test runner.
        std::_Exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A normal exit answers its code. Death by a signal answers 100 plus the signal number, so
    // SIGKILL gives 109.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(SubprocessRunnerTest, ParentWithoutStandardDescriptorsStillCollectsOutput) {
    const int exitCode = inForkedProcess([] {
        ::close(0);
        ::close(1);
        ::close(2);
        // With 0, 1 and 2 closed, the runner's new pipes would get the lowest free numbers, which
        // are exactly those.
        const std::vector<std::string> actions{"text", "through", "fds"};
        const auto result = DorvanSubprocessRunner::run(child, actions, 4096, 5s);
        if (result.standardOutput != "through\nfds=1,2\nleader=yes\n") {
            return 1;
        }
        // None of the parent's pipe ends may have stayed on 0, 1 or 2.
        return ::fcntl(0, F_GETFD) == -1 && ::fcntl(1, F_GETFD) == -1 && ::fcntl(2, F_GETFD) == -1
                   ? 0
                   : 2;
    });
    EXPECT_EQ(exitCode, 0);
}

TEST_F(SubprocessRunnerTest, ChildReapedElsewhereReadsAsExitCodeZero) {
    // With SIGCHLD ignored the kernel reaps children itself and waitpid
    // reports ECHILD: the run can only report exit code 0. The helper's entry
    // resets SIGCHLD to its default for this reason.
    const int exitCode = inForkedProcess([] {
        ::signal(SIGCHLD, SIG_IGN);
        const std::vector<std::string> actions{"exit", "3"};
        const auto result = DorvanSubprocessRunner::run(child, actions, 4096, 5s);
        return result == DorvanSubprocessResult{0, "", "", Termination::exited()} ? 0 : 1;
    });
    EXPECT_EQ(exitCode, 0);
}

}  // namespace
