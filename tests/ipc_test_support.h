// Shared pieces of the tests that drive the service socket with real client
// processes: forked children that drop to an unprivileged user, a private
// socket folder, and small client actions whose outcome is an exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "dorvan/platform/client_connection.h"
#include "dorvan/platform/message.h"
#include "dorvan/platform/wire_codec.h"

namespace ipc_test {

using dorvan::platform::Call;
using dorvan::platform::ClientConnection;
using dorvan::platform::Value;

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Exit statuses of a client child.
enum Outcome : int {
    replied = 0,
    closedWithoutReply = 1,
    couldNotConnect = 2,
    unexpected = 3,
};

inline bool dropToNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNogroup) == 0 && ::setuid(kNobody) == 0 &&
           ::geteuid() == kNobody;
}

// A child process running `body`; its return value is the exit status. The
// destructor kills and reaps a child that is still there.
class ForkedClient {
  public:
    ForkedClient(std::function<int()> body, bool unprivileged = true) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (unprivileged && !dropToNobody()) {
                ::_exit(unexpected);
            }
            ::_exit(body());
        }
    }
    ~ForkedClient() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ForkedClient(const ForkedClient&) = delete;
    ForkedClient& operator=(const ForkedClient&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status, or -1 when the child did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A private folder that the unprivileged client can traverse.
class SocketFolder {
  public:
    SocketFolder() {
        char pattern[] = "/tmp/dorvan-ipc-XXXXXX";
        path_ = ::mkdtemp(pattern);
        ::chmod(path_.c_str(), 0755);
    }
    ~SocketFolder() { std::filesystem::remove_all(path_); }
    std::string socketPath() const { return path_ + "/service.socket"; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Call executeCall(Value::Array request = {}) {
    return Call{"execute:withReply:", {Value(std::move(request))}};
}

inline bool sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for the service to answer on `fd`: replied when any byte arrives,
// closedWithoutReply on end of stream or reset, unexpected when nothing
// happens within the limit.
inline Outcome awaitAnswer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) {
        return unexpected;
    }
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n > 0 ? replied : closedWithoutReply;
}

// Connects, sends one call and reports what came back.
inline int callOnce(const std::string& socketPath, const Call& call = executeCall()) {
    std::optional<ClientConnection> connection = ClientConnection::connect(socketPath);
    if (!connection) {
        return couldNotConnect;
    }
    if (!connection->send(call)) {
        return closedWithoutReply;
    }
    return connection->receiveReply() ? replied : closedWithoutReply;
}

}  // namespace ipc_test
