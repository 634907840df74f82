// The real helper process on a private socket, by socket activation, inside a
// private mount namespace where the system tools this machine lacks are
// replaced by a recording fake at their exact paths. Clients are forked
// copies of this (signed) test program running as an unprivileged user, or
// the signed dorvanctl.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dorvan/platform/process_information.h"
#include "helper_client.h"
#include "request_builders.h"

namespace {

namespace fs = std::filesystem;
using dorvan::client::HelperClient;
using dorvan::client::Reply;
using dorvan::platform::Number;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

constexpr uid_t unprivilegedUser = 65534;
const char* const fakedTools[] = {"/usr/bin/launchctl", "/usr/bin/dscacheutil", "/usr/bin/mdutil",
                                  "/usr/bin/xattr",     "/usr/bin/killall",     "/usr/sbin/purge"};

void dropPrivileges() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedUser) != 0 ||
        ::setuid(unprivilegedUser) != 0) {
        std::_Exit(120);
    }
}

pid_t reapChild(pid_t pid, int* status = nullptr) {
    int ignored = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid, status ? status : &ignored, 0)) == -1 && errno == EINTR) {
    }
    return reaped;
}

std::string readAll(int descriptor) {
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

void mountOverlay(const fs::path& scratch, const std::string& directory) {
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
[[noreturn]] void becomeHelper(const fs::path& directory, int listening) {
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
    ::execl(DORVAN_HELPER, DORVAN_HELPER, nullptr);
    std::_Exit(124);
}

class HelperProcess {
public:
    HelperProcess() {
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
        ::listen(listening, 64);
        pid_ = ::fork();
        if (pid_ == 0) {
            becomeHelper(directory_, listening);
        }
        ::close(listening);
    }
    ~HelperProcess() {
        ::kill(pid_, SIGKILL);
        reapChild(pid_);
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    const std::string& socketPath() const { return socketPath_; }
    const fs::path& directory() const { return directory_; }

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

private:
    fs::path directory_;
    std::string socketPath_;
    pid_t pid_ = -1;
};

// Sends one request from a forked, unprivileged copy of this program through
// the client library, and answers the reply it got.
std::optional<Reply> requestAsUnprivilegedClient(const std::string& socketPath,
                                                 const Value::Array& request) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        dropPrivileges();
        auto client = HelperClient::connect(socketPath);
        const auto reply = client ? client->execute(request) : std::nullopt;
        if (!reply) {
            std::_Exit(1);
        }
        const std::string message = std::to_string(reply->status) + '\n' +
                                    std::to_string(reply->standardOutput.size()) + '\n' +
                                    reply->standardOutput + reply->standardError;
        ::write(channel[1], message.data(), message.size());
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

struct ToolRun {
    int exitCode;
    std::string standardOutput;
};

ToolRun runDorvanctlAsUnprivilegedUser(const std::vector<std::string>& arguments,
                                       const std::string& input = "") {
    int output[2];
    int inputPipe[2];
    ::pipe2(output, O_CLOEXEC);
    ::pipe2(inputPipe, O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inputPipe[0], 0);
        ::dup2(output[1], 1);
        dropPrivileges();
        std::vector<char*> argv{const_cast<char*>(DORVANCTL)};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(DORVANCTL, argv.data());
        std::_Exit(127);
    }
    ::close(inputPipe[0]);
    ::close(output[1]);
    ::write(inputPipe[1], input.data(), input.size());
    ::close(inputPipe[1]);
    ToolRun run{0, readAll(output[0])};
    ::close(output[0]);
    int status = 0;
    reapChild(pid, &status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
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

class HelperEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { helper_ = new HelperProcess(); }
    static void TearDownTestSuite() {
        delete helper_;
        helper_ = nullptr;
    }
    void SetUp() override { helper_->clearBehaviours(); }

    static std::optional<Reply> request(const Value::Array& entries) {
        return requestAsUnprivilegedClient(helper_->socketPath(), entries);
    }

    static HelperProcess* helper_;
};

HelperProcess* HelperEndToEndTest::helper_ = nullptr;

const std::string policyRefusal = "Privileged request rejected by policy.";
const std::string identityChanged = "Process identity changed before the signal was sent.";
const std::string invalidOutput = "Helper output was not valid UTF-8.";

TEST_F(HelperEndToEndTest, ReadinessProbe) {
    EXPECT_EQ(request({requests::readinessProbe()}), (Reply{0, "dorvan-helper-ready\n", ""}));
}

TEST_F(HelperEndToEndTest, RefusedRequestsRunNothing) {
    EXPECT_EQ(request({}), (Reply{126, "", policyRefusal}));
    const Value refused = Value::Dictionary{{"executable", Value("/usr/sbin/purge")},
                                            {"arguments", Value(Value::Array{Value("-all")})}};
    EXPECT_EQ(request({requests::purgeInactiveMemory(), refused, requests::readinessProbe()}),
              (Reply{126, "", policyRefusal}));
    EXPECT_EQ(helper_->runs(), "");
}

TEST_F(HelperEndToEndTest, FakedToolsRunWithTheirExactArguments) {
    const auto reply = request({requests::purgeInactiveMemory(), requests::spotlightIndexing(false),
                                requests::quarantineBlock("/Applications/Editor.app")});
    EXPECT_EQ(reply, (Reply{0, "purge ran\nmdutil ran\nxattr ran\n", ""}));
    EXPECT_EQ(helper_->runs(),
              "/usr/sbin/purge\n/usr/bin/mdutil -a -i off\n"
              "/usr/bin/xattr -w com.apple.quarantine 0181;00000000;blocked; "
              "/Applications/Editor.app\n");
}

TEST_F(HelperEndToEndTest, KillOfAProcessThatIsGoneIsSkipped) {
    dorvan::platform::ProcessIdentity identity;
    pid_t gone = 0;
    {
        KillTarget target;
        identity = dorvan::platform::observeProcess(target.pid()).identity;
        gone = target.pid();
    }
    EXPECT_EQ(request({requests::killProcess(gone, requests::KillSignal::terminate, identity)}),
              (Reply{0, "", ""}));
}

TEST_F(HelperEndToEndTest, KillWithAChangedIdentityIsRefusedAndDiscardsEarlierOutput) {
    KillTarget target;
    const auto observed = dorvan::platform::observeProcess(target.pid()).identity;
    auto laterStart = observed;
    laterStart.startMicroseconds += 1;
    auto otherPath = observed;
    otherPath.executablePath = "/usr/bin/other";
    for (const auto& identity : {laterStart, otherPath}) {
        EXPECT_EQ(request({requests::readinessProbe(),
                           requests::killProcess(target.pid(), requests::KillSignal::kill,
                                                 identity)}),
                  (Reply{126, "", identityChanged}));
    }
    EXPECT_EQ(request({requests::killProcess(target.pid(), requests::KillSignal::terminate,
                                             observed)}),
              (Reply{0, "", ""}));
    EXPECT_EQ(target.terminatingSignal(), SIGTERM);
}

TEST_F(HelperEndToEndTest, FirstFailingCommandEndsTheRequest) {
    helper_->setBehaviour("purge", "out 3\nexit 1\n");
    EXPECT_EQ(request({requests::purgeInactiveMemory(), requests::readinessProbe()}),
              (Reply{1, "ooo", ""}));
}

TEST_F(HelperEndToEndTest, ReplyBuffersAreCappedAcrossCommands) {
    helper_->setBehaviour("purge", "out 600000\n");
    const auto reply = request({requests::purgeInactiveMemory(), requests::purgeInactiveMemory()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->standardOutput, std::string(1048576, 'o'));
}

TEST_F(HelperEndToEndTest, OutputThatIsNotUtf8IsRefused) {
    helper_->setBehaviour("purge", "hex ff\n");
    EXPECT_EQ(request({requests::purgeInactiveMemory()}), (Reply{74, "", invalidOutput}));

    // The reply buffer's limit falls inside a two-byte character.
    helper_->setBehaviour("mdutil", "out 1048575\n");
    helper_->setBehaviour("dscacheutil", "hex c3a9\n");
    EXPECT_EQ(request({requests::spotlightIndexing(true), requests::flushDirectoryCache()}),
              (Reply{74, "", invalidOutput}));
}

TEST_F(HelperEndToEndTest, CommandKilledBySignal) {
    helper_->setBehaviour("purge", "signal 9\n");
    EXPECT_EQ(request({requests::purgeInactiveMemory()}), (Reply{137, "", ""}));
}

TEST_F(HelperEndToEndTest, DorvanctlSpeaksToTheSameHelper) {
    const std::string& socket = helper_->socketPath();
    EXPECT_EQ(runDorvanctlAsUnprivilegedUser({"--socket", socket, "ready"}).standardOutput,
              "dorvan-helper-ready\n");

    helper_->setBehaviour("purge", "out 2\nexit 3\n");
    const ToolRun json = runDorvanctlAsUnprivilegedUser(
        {"--socket", socket, "exec", "--json"},
        R"([{"executable": "/usr/sbin/purge", "arguments": []}])");
    EXPECT_EQ(json.exitCode, 3);
    EXPECT_EQ(json.standardOutput, "{\"status\":3,\"stderr\":\"\",\"stdout\":\"oo\"}\n");

    const ToolRun refused = runDorvanctlAsUnprivilegedUser(
        {"--socket", socket, "exec"}, R"([{"executable": "/bin/sh", "arguments": []}])");
    EXPECT_EQ(refused.exitCode, 126);

    const ToolRun unreachable =
        runDorvanctlAsUnprivilegedUser({"--socket", socket + ".absent", "ready"});
    EXPECT_EQ(unreachable.exitCode, 69);
}

}  // namespace
