// The real helper process on a private socket, by socket activation, inside a
// private mount namespace where the system tools this machine lacks are
// replaced by a recording fake (tests/children/fake_tool.cpp) at their exact
// paths; and unprivileged clients that are forked copies of the (signed) test
// program. A test program that includes this defines DORVAN_HELPER and
// DORVAN_FAKE_TOOL and is signed at build time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper_client.h"

namespace helper_test {

namespace fs = std::filesystem;
using dorvan::client::HelperClient;
using dorvan::client::Reply;
using dorvan::platform::Value;

constexpr uid_t unprivilegedUser = 65534;
inline const char* const fakedTools[] = {"/usr/bin/launchctl", "/usr/bin/dscacheutil",
                                         "/usr/bin/mdutil",    "/usr/bin/xattr",
                                         "/usr/bin/killall",   "/usr/sbin/purge"};

inline void dropPrivileges(uid_t user = unprivilegedUser) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) {
        std::_Exit(120);
    }
}

inline pid_t reapChild(pid_t pid, int* status = nullptr) {
    int ignored = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, status ? status : &ignored, 0)) == -1 && errno == EINTR) {
    }
    return reaped;
}

inline std::string readAll(int descriptor) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

// The text of /proc/<pid>/stat, or "" when the process is gone. The process
// may end while the file is read, which fails the read with ESRCH; streams
// would throw on that, so the file is read with plain reads.
inline std::string processStat(pid_t pid) {
    const int descriptor =
        ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    std::string text = readAll(descriptor);
    ::close(descriptor);
    return text;
}

// How the helper's parent leaves the process it starts: each is a way a
// careless service manager or shell could start it.
struct HelperStart {
    bool closeStandardDescriptors = false;
    std::optional<rlim_t> descriptorLimit;
    bool ignoreChildSignal = false;
};

inline void mountOverlay(const fs::path& scratch, const std::string& directory) {
    const fs::path base = scratch / fs::path(directory).filename();
    fs::create_directories(base / "upper");
    fs::create_directories(base / "work");
    const std::string options = "lowerdir=" + directory + ",upperdir=" + (base / "upper").string() +
                                ",workdir=" + (base / "work").string();
    if (::mount("overlay", directory.c_str(), "overlay", 0, options.c_str()) != 0) {
        std::_Exit(121);
    }
}

// Runs in the forked child that becomes the helper: private mounts with the
// fakes in place, the listening socket on descriptor 3, then the helper.
[[noreturn]] inline void becomeHelper(const fs::path& directory, int listening,
                                      const HelperStart& start) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::_Exit(122);
    }
    mountOverlay(directory / "overlay", "/usr/bin");
    mountOverlay(directory / "overlay", "/usr/sbin");
    for (const char* tool : fakedTools) {
        fs::copy_file(DORVAN_FAKE_TOOL, tool, fs::copy_options::overwrite_existing);
        fs::permissions(tool, fs::perms(0755));
    }
    // dup2 onto itself would keep close-on-exec, so clear the flag directly.
    const bool onThree = listening == 3 ? ::fcntl(3, F_SETFD, 0) == 0 : ::dup2(listening, 3) == 3;
    if (!onThree) {
        std::_Exit(123);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("DORVAN_FAKE_DIR", directory.c_str(), 1);
    if (start.ignoreChildSignal) {
        ::signal(SIGCHLD, SIG_IGN);
    }
    if (start.descriptorLimit) {
        const rlimit limit{*start.descriptorLimit, *start.descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::_Exit(125);
        }
    }
    if (start.closeStandardDescriptors) {
        ::close(0);
        ::close(1);
        ::close(2);
    }
    ::execl(DORVAN_HELPER, DORVAN_HELPER, nullptr);
    std::_Exit(124);
}

inline std::size_t entryCount(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            count += entry->d_name[0] != '.';
        }
        ::closedir(listing);
    }
    return count;
}

class HelperProcess {
  public:
    explicit HelperProcess(const HelperStart& start = {}) {
        char scratch[] = "/tmp/dorvan-e2e-XXXXXX";
        directory_ = ::mkdtemp(scratch);
        fs::permissions(directory_, fs::perms(0755));
        socketPath_ = (directory_ / "helper.socket").string();

        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(socketPath_.c_str(), 0666);
        ::listen(listening, 128);
        pid_ = ::fork();
        if (pid_ == 0) {
            becomeHelper(directory_, listening, start);
        }
        ::close(listening);
    }
    ~HelperProcess() {
        ::kill(pid_, SIGKILL);
        reapChild(pid_);
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socketPath() const { return socketPath_; }
    const fs::path& directory() const { return directory_; }

    bool isRunning() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    void setBehaviour(const std::string& tool, const std::string& actions) const {
        std::ofstream(directory_ / (tool + ".behaviour")) << actions;
    }
    void clearBehaviours() const {
        for (const auto& entry : fs::directory_iterator(directory_)) {
            if (entry.path().extension() == ".behaviour") {
                fs::remove(entry.path());
            }
        }
        std::ofstream(directory_ / "runs.log", std::ios::trunc);
    }
    std::string runs() const {
        std::ifstream log(directory_ / "runs.log");
        return std::string(std::istreambuf_iterator<char>(log), {});
    }

    // What the helper holds, from /proc.
    std::size_t descriptorCount() const { return entryCount(procPath() + "/fd"); }
    std::size_t threadCount() const { return entryCount(procPath() + "/task"); }
    // The helper's children, ended ones not yet reaped included.
    std::vector<pid_t> children() const {
        std::vector<pid_t> found;
        DIR* listing = ::opendir("/proc");
        while (const dirent* entry = listing ? ::readdir(listing) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0 && parentOf(pid) == pid_) {
                found.push_back(pid);
            }
        }
        if (listing) {
            ::closedir(listing);
        }
        return found;
    }

  private:
    std::string procPath() const { return "/proc/" + std::to_string(pid_); }

    static pid_t parentOf(pid_t pid) {
        const std::string text = processStat(pid);
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        pid_t parent = -1;
        fields >> state >> parent;
        return parent;
    }

    fs::path directory_;
    std::string socketPath_;
    pid_t pid_ = -1;
};

// Sends one request from a forked copy of this program running as `user`,
// through the client library, and answers the reply it got.
inline std::optional<Reply> requestAsUnprivilegedClient(const std::string& socketPath,
                                                        const Value::Array& request,
                                                        uid_t user = unprivilegedUser) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        dropPrivileges(user);
        auto client = HelperClient::connect(socketPath);
        const auto reply = client ? client->execute(request) : std::nullopt;
        if (!reply) {
            std::_Exit(1);
        }
        const std::string message = std::to_string(reply->status) + '\n' +
                                    std::to_string(reply->standardOutput.size()) + '\n' +
                                    reply->standardOutput + reply->standardError;
        if (::write(channel[1], message.data(), message.size()) < 0) {
            std::_Exit(2);
        }
        std::_Exit(0);
    }
    ::close(channel[1]);
    const std::string message = readAll(channel[0]);
    ::close(channel[0]);
    int status = 0;
    reapChild(pid, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    std::istringstream stream(message);
    Reply reply;
    std::size_t outputSize = 0;
    stream >> reply.status >> outputSize;
    stream.get();
    const std::string rest = message.substr(static_cast<std::size_t>(stream.tellg()));
    reply.standardOutput = rest.substr(0, outputSize);
    reply.standardError = rest.substr(outputSize);
    return reply;
}

// A process for kill requests to aim at: a paused child of this test.
class KillTarget {
  public:
    KillTarget() : pid_(::fork()) {
        if (pid_ == 0) {
            ::pause();
            std::_Exit(0);
        }
    }
    ~KillTarget() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reapChild(pid_);
        }
    }
    KillTarget(const KillTarget&) = delete;
    KillTarget& operator=(const KillTarget&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the target's end and answers the signal that ended it.
    int terminatingSignal() {
        int status = 0;
        reapChild(pid_, &status);
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace helper_test
