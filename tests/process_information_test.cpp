#include "dorvan/platform/process_information.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

namespace dorvan::platform {
namespace {

std::string ownExecutable() {
    char buffer[4096];
    const ssize_t count = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(count));
}

// A forked child that waits until it is killed; killed and reaped on exit.
class PausedChild {
public:
    PausedChild() : pid_(::fork()) {
        if (pid_ == 0) {
            ::pause();
            std::_Exit(0);
        }
    }
    ~PausedChild() {
        ::kill(pid_, SIGKILL);
        reap();
    }
    pid_t pid() const { return pid_; }
    void reap() {
        while (::waitpid(pid_, nullptr, 0) == -1 && errno == EINTR) {
        }
    }

private:
    pid_t pid_;
};

TEST(ProcessInformationTest, ObservesPathAndStartTimeOfALiveProcess) {
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    PausedChild child;
    const ObservedProcess observed = observeProcess(child.pid());
    timespec after{};
    ::clock_gettime(CLOCK_REALTIME, &after);

    ASSERT_EQ(observed.lookup, ProcessLookup::found);
    EXPECT_EQ(observed.identity.executablePath, ownExecutable());
    // The boot time is known to the second only, so allow one second either side.
    EXPECT_GE(observed.identity.startSeconds + 1, static_cast<std::uint64_t>(before.tv_sec));
    EXPECT_LE(observed.identity.startSeconds, static_cast<std::uint64_t>(after.tv_sec) + 1);
    EXPECT_LT(observed.identity.startMicroseconds, 1000000u);
    // Observing twice gives the same identity: client and helper agree.
    EXPECT_EQ(observeProcess(child.pid()).identity, observed.identity);
}

TEST(ProcessInformationTest, ProcessesStartedAtDifferentTimesDiffer) {
    PausedChild first;
    ::usleep(30000);  // more than a clock tick apart
    PausedChild second;
    EXPECT_NE(observeProcess(first.pid()).identity, observeProcess(second.pid()).identity);
}

TEST(ProcessInformationTest, MissingAndZombieProcessesAreNotRunning) {
    EXPECT_EQ(observeProcess(INT_MAX).lookup, ProcessLookup::notRunning);
    EXPECT_EQ(observeProcess(0).lookup, ProcessLookup::notRunning);
    EXPECT_EQ(observeProcess(-5).lookup, ProcessLookup::notRunning);

    const pid_t zombie = ::fork();
    if (zombie == 0) {
        std::_Exit(0);
    }
    siginfo_t info{};
    // Wait for the exit without reaping, so the child stays a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(observeProcess(zombie).lookup, ProcessLookup::notRunning);
    ::waitpid(zombie, nullptr, 0);
    EXPECT_EQ(observeProcess(zombie).lookup, ProcessLookup::notRunning);
}

}  // namespace
}  // namespace dorvan::platform
