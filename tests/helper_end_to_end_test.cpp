// The real helper process end to end (helper_process_support.h). Clients are
// forked copies of this (signed) test program running as an unprivileged
// user, or the signed dorvanctl.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dorvan/platform/process_information.h"
#include "helper_client.h"
#include "helper_process_support.h"
#include "request_builders.h"

namespace {

using namespace helper_test;
using dorvan::client::Reply;
using dorvan::platform::Number;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

// Only the exit code and standard output are kept; standard error is left going to the test's own.
struct ToolRun {
    int exitCode;
    std::string standardOutput;
};

// Both pipes are close-on-exec; dup2 clears that flag only on the copies at 0 and 1, so the
// original pipe ends do not reach dorvanctl.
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
        // dropPrivileges runs after the streams are redirected and before execv.
        dropPrivileges();
        std::vector<char*> argv{const_cast<char*>(DORVANCTL)};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(DORVANCTL, argv.data());
        // _Exit with 127 when execv fails, skipping this test program's exit handlers in the
        // child.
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
    // A signal death maps to 128 plus the signal number, as in a shell.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// One helper process is shared by every test in the suite: it is started once in SetUpTestSuite
// and deleted in TearDownTestSuite, and SetUp clears the faked tools' behaviours so one test's
// script cannot leak into the next.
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
    // An empty list is refused, and one refused entry refuses the whole request even beside
    // allowed ones; runs() staying empty shows no tool was started.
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
    // Each faked tool prints "<name> ran", so the reply concatenates their output in request
    // order, and runs() records each command line with its exact arguments.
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
        // The target is observed while alive and ended when this scope closes, so the kill names a
        // pid that is gone; that counts as success with empty output.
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
    // A start time one microsecond later, or a different executable path, each makes the kill
    // refused, and the readiness probe's output from earlier in the same request is dropped.
    for (const auto& identity : {laterStart, otherPath}) {
        EXPECT_EQ(
            request({requests::readinessProbe(),
                     requests::killProcess(target.pid(), requests::KillSignal::kill, identity)}),
            (Reply{126, "", identityChanged}));
    }
    // With the identity exactly as observed, SIGTERM reaches the target.
    EXPECT_EQ(
        request({requests::killProcess(target.pid(), requests::KillSignal::terminate, observed)}),
        (Reply{0, "", ""}));
    EXPECT_EQ(target.terminatingSignal(), SIGTERM);
}

TEST_F(HelperEndToEndTest, FirstFailingCommandEndsTheRequest) {
    // "out 3" writes three 'o' characters and "exit 1" fails the command, so the probe after it
    // never runs and the reply is status 1 with "ooo".
    helper_->setBehaviour("purge", "out 3\nexit 1\n");
    EXPECT_EQ(request({requests::purgeInactiveMemory(), requests::readinessProbe()}),
              (Reply{1, "ooo", ""}));
}

TEST_F(HelperEndToEndTest, ReplyBuffersAreCappedAcrossCommands) {
    helper_->setBehaviour("purge", "out 600000\n");
    // Two runs of 600000 bytes would give 1200000, but standard output is cut to 1048576 bytes
    // while the status stays 0.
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
    // After 1048575 bytes from mdutil only one byte of dscacheutil's two-byte sequence fits, so
    // the cut leaves a partial character and the reply becomes status 74.
    helper_->setBehaviour("dscacheutil", "hex c3a9\n");
    EXPECT_EQ(request({requests::spotlightIndexing(true), requests::flushDirectoryCache()}),
              (Reply{74, "", invalidOutput}));
}

TEST_F(HelperEndToEndTest, CommandKilledBySignal) {
    helper_->setBehaviour("purge", "signal 9\n");
    // A tool killed by signal 9 reports 128 + 9 = 137 with empty output.
    EXPECT_EQ(request({requests::purgeInactiveMemory()}), (Reply{137, "", ""}));
}

TEST_F(HelperEndToEndTest, DorvanctlSpeaksToTheSameHelper) {
    const std::string& socket = helper_->socketPath();
    // dorvanctl reaches the same helper through --socket and prints the probe's text unchanged.
    EXPECT_EQ(runDorvanctlAsUnprivilegedUser({"--socket", socket, "ready"}).standardOutput,
              "dorvan-helper-ready\n");

    helper_->setBehaviour("purge", "out 2\nexit 3\n");
    const ToolRun json =
        runDorvanctlAsUnprivilegedUser({"--socket", socket, "exec", "--json"},
                                       R"([{"executable": "/usr/sbin/purge", "arguments": []}])");
    EXPECT_EQ(json.exitCode, 3);
    // exec --json prints one JSON line with sorted keys and exits with the tool's own status, here
    // 3; a policy refusal exits 126 and a socket that does not exist exits 69.
    EXPECT_EQ(json.standardOutput, "{\"status\":3,\"stderr\":\"\",\"stdout\":\"oo\"}\n");

    const ToolRun refused = runDorvanctlAsUnprivilegedUser(
        {"--socket", socket, "exec"}, R"([{"executable": "/bin/sh", "arguments": []}])");
    EXPECT_EQ(refused.exitCode, 126);

    const ToolRun unreachable =
        runDorvanctlAsUnprivilegedUser({"--socket", socket + ".absent", "ready"});
    EXPECT_EQ(unreachable.exitCode, 69);
}

}  // namespace
