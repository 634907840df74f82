// The helper binary as the service manager starts it: on a socket handed over
// by socket activation, or on its own socket when none is handed over.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>

#include <fstream>
#include <sstream>

#include "dorvan/platform/socket_endpoint.h"
#include "ipc_test_support.h"

namespace {

using namespace ipc_test;

// The helper, started with SIGCHLD ignored as an careless parent might leave
// it. The destructor kills and reaps it.
class HelperProcess {
  public:
    // Socket activation: `listening` becomes descriptor 3 of the helper.
    explicit HelperProcess(int listening) {
        start([listening] {
            // dup2 onto itself would keep close-on-exec set.
            if (listening == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening, 3) != 3) {
                return false;
            }
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            return true;
        });
    }
    // No activation; the helper binds its own socket under a private, empty
    // /run in which an earlier run left a stale socket file.
    HelperProcess() {
        start([] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
                return false;
            }
            // A socket file nobody listens on, mode 0600.
            const std::string path = dorvan::platform::socketPathForService(DORVAN_SERVICE_NAME);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof(address.sun_path) - 1);
            const dorvan::platform::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
            if (::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                    0 ||
                ::chmod(path.c_str(), 0600) != 0) {
                return false;
            }
            ::unsetenv("LISTEN_PID");
            ::unsetenv("LISTEN_FDS");
            return true;
        });
    }
    ~HelperProcess() {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    bool isRunning() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // The helper's signal mask of ignored signals, from /proc.
    unsigned long long ignoredSignals() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigIgn:", 0) == 0) {
                return std::stoull(line.substr(7), nullptr, 16);
            }
        }
        return ~0ull;
    }

  private:
    template <typename Prepare>
    void start(Prepare prepare) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::signal(SIGCHLD, SIG_IGN);
            if (!prepare()) {
                ::_exit(127);
            }
            ::execl(DORVAN_HELPER_BINARY, DORVAN_HELPER_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    pid_t pid_ = -1;
};

bool childSignalIgnored(unsigned long long mask) {
    return (mask >> (SIGCHLD - 1)) & 1;
}

TEST(HelperProcess, ServesItsActivatedSocketAndServesNoUnsignedClient) {
    SocketFolder folder;
    const std::string path = folder.socketPath();
    std::optional<dorvan::platform::UniqueFd> listening =
        dorvan::platform::bindListeningSocket(path);
    ASSERT_TRUE(listening.has_value());
    HelperProcess helper(listening->get());
    listening->reset();

    // Root is refused by admission; an ordinary user running this unsigned test
    // program is admitted but fails the signature check and is never served.
    // Either way: no reply, and the helper keeps serving.
    ForkedClient root([&]() -> int { return callOnce(path); }, /*unprivileged=*/false);
    EXPECT_EQ(root.wait(), closedWithoutReply);
    ForkedClient user([&]() -> int { return callOnce(path); });
    EXPECT_EQ(user.wait(), closedWithoutReply);
    ForkedClient next([&]() -> int { return callOnce(path); });
    EXPECT_EQ(next.wait(), closedWithoutReply);
    EXPECT_TRUE(helper.isRunning());
    EXPECT_FALSE(childSignalIgnored(helper.ignoredSignals()));
}

TEST(HelperProcess, BindsItsOwnSocketWhenNoneIsHandedOver) {
    HelperProcess helper;
    const std::string path = dorvan::platform::socketPathForService(DORVAN_SERVICE_NAME);
    const std::string mountNamespace = "/proc/" + std::to_string(helper.pid()) + "/ns/mnt";
    // The helper's child makes its namespace just after fork; until then the
    // link still names this process's namespace.
    ASSERT_TRUE(waitUntil([&] {
        return std::filesystem::read_symlink(mountNamespace) !=
               std::filesystem::read_symlink("/proc/self/ns/mnt");
    }));
    // The client enters the helper's mount namespace, then drops to nobody:
    // the socket's mode alone must let it connect.
    ForkedClient client(
        [&] {
            const int ns = ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) {
                return 10;
            }
            struct stat status {};
            if (!waitUntil([&]() -> int {
                    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 07777) == 0666;
                })) {
                return 11;
            }
            if (!S_ISSOCK(status.st_mode) || !dropToNobody()) {
                return 12;
            }
            return callOnce(path);
        },
        /*unprivileged=*/false);
    EXPECT_EQ(client.wait(), closedWithoutReply);
    EXPECT_TRUE(helper.isRunning());
    EXPECT_FALSE(childSignalIgnored(helper.ignoredSignals()));
}

}  // namespace
