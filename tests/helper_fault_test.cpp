// The real helper when things go wrong around it: clients that leave, a
// careless parent, no descriptors left, commands that will not end, and a
// client the user database does not know. After each, the helper is still
// there and still serving.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvan/platform/process_information.h"
#include "helper_process_support.h"
#include "ipc_test_support.h"
#include "request_builders.h"

namespace {

using namespace std::chrono_literals;
using namespace helper_test;
using dorvan::client::Reply;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

const Reply ready{0, "dorvan-helper-ready\n", ""};
const std::string policyRefusal = "Privileged request rejected by policy.";

// True while `pid` names a process that has not ended (a zombie has ended),
// judged as the helper judges a kill target.
bool isLiveProcess(pid_t pid) {
    return dorvan::platform::observeProcess(pid).lookup !=
           dorvan::platform::ProcessLookup::notRunning;
}

// The pids a faked tool wrote with its "pid" action.
std::vector<pid_t> recordedPids(const HelperProcess& helper, const std::string& tool) {
    std::ifstream file(helper.directory() / (tool + ".pids"));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; file >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

bool allEnded(const std::vector<pid_t>& pids) {
    return ipc_test::waitUntil(
        [&] { return std::none_of(pids.begin(), pids.end(), isLiveProcess); });
}

std::optional<Reply> request(const HelperProcess& helper, const Value::Array& entries) {
    return requestAsUnprivilegedClient(helper.socketPath(), entries);
}

// A client, forked as the unprivileged user, that keeps one connection and
// sends the next of its requests each time step() is called.
class SessionClient {
  public:
    SessionClient(const std::string& socketPath, std::vector<Value::Array> requests) {
        int go[2];
        int done[2];
        if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            dropPrivileges();
            std::optional<HelperClient> client = HelperClient::connect(socketPath);
            char byte = 0;
            for (const auto& entries : requests) {
                if (::read(go[0], &byte, 1) != 1) {
                    std::_Exit(0);
                }
                const auto reply = client ? client->execute(entries) : std::nullopt;
                const std::string line = reply ? std::to_string(reply->status) + "\n" : "none\n";
                if (::write(done[1], line.data(), line.size()) < 0) {
                    std::_Exit(1);
                }
            }
            std::_Exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
    }
    ~SessionClient() {
        ::close(go_);
        ::close(done_);
        ::kill(pid_, SIGKILL);
        reapChild(pid_);
    }
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // The status of the next request's reply; nothing when none came.
    std::optional<int> step() {
        if (::write(go_, "x", 1) != 1) {
            return std::nullopt;
        }
        std::string line;
        char byte = 0;
        while (::read(done_, &byte, 1) == 1 && byte != '\n') {
            line += byte;
        }
        return line.empty() || line == "none" ? std::nullopt : std::optional<int>(std::stoi(line));
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    int done_ = -1;
};

TEST(HelperFault, ClientThatLeavesWhileItsCommandRunsLeavesTheHelperServing) {
    HelperProcess helper;
    helper.setBehaviour("purge", "pid\nsleep 1500\nout 3\n");
    {
        ipc_test::ForkedClient leaving([&] {
            auto client = HelperClient::connect(helper.socketPath());
            return client && client->execute({requests::purgeInactiveMemory()}) ? 0 : 1;
        });
        ASSERT_TRUE(ipc_test::waitUntil([&] { return !recordedPids(helper, "purge").empty(); }));
    }  // the client is killed here, with its command still running
    // The command runs to its end; the reply finds nobody to read it.
    EXPECT_TRUE(allEnded(recordedPids(helper, "purge")));
    EXPECT_EQ(request(helper, {requests::readinessProbe()}), ready);
    EXPECT_TRUE(helper.isRunning());
    EXPECT_EQ(helper.children(), std::vector<pid_t>{});
}

struct CarelessStart {
    const char* name;
    HelperStart start;
};

// Standard descriptors closed: the helper's own pipes land on 0 to 2 and must
// not be mistaken for them. SIGCHLD ignored: the kernel would reap every
// child at once and a failing command would read as a success.
TEST(HelperFault, CarelessParentDoesNotChangeAnyReply) {
    const CarelessStart cases[] = {
        {"descriptors 0 to 2 closed", {true, std::nullopt, false}},
        {"SIGCHLD ignored", {false, std::nullopt, true}},
        {"both", {true, std::nullopt, true}},
    };
    for (const auto& c : cases) {
        HelperProcess helper(c.start);
        EXPECT_EQ(request(helper, {requests::readinessProbe()}), ready) << c.name;
        helper.setBehaviour("purge", "out 3\nerr 2\nexit 3\n");
        EXPECT_EQ(request(helper, {requests::purgeInactiveMemory()}), (Reply{3, "ooo", "ee"}))
            << c.name;
        helper.setBehaviour("purge", "signal 9\n");
        EXPECT_EQ(request(helper, {requests::purgeInactiveMemory()}), (Reply{137, "", ""}))
            << c.name;
        EXPECT_EQ(helper.children(), std::vector<pid_t>{}) << c.name;
    }
}

// The lowest descriptor number the helper does not use now.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> used;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int free = 0;
    while (used.count(free) != 0) {
        ++free;
    }
    return free;
}

void setDescriptorLimit(pid_t pid, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

// Processor time the helper has used so far, in clock ticks.
long processorTicks(pid_t pid) {
    const std::string text = processStat(pid);
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long user = 0;
    long system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stol(field);
        } else if (index == 15) {
            system = std::stol(field);
        }
    }
    return user + system;
}

// The helper starts with a low descriptor limit. Its limit is then brought
// down to what it already holds, as if every descriptor were in use: a
// command cannot get its pipes, and a new client cannot be accepted; once
// descriptors are free again both are served.
TEST(HelperFault, DescriptorExhaustionRefusesCommandsUntilDescriptorsAreFree) {
    constexpr rlim_t startLimit = 64;
    HelperProcess helper({false, startLimit, false});
    SessionClient session(
        helper.socketPath(),
        {{requests::readinessProbe()}, {requests::readinessProbe()}, {requests::readinessProbe()}});
    ASSERT_EQ(session.step(), 0);

    // One descriptor left: enough for the check of the sender's executable,
    // not for a pipe.
    const int lowestFree = lowestFreeDescriptor(helper.pid());
    setDescriptorLimit(helper.pid(), lowestFree + 1, startLimit);
    EXPECT_EQ(session.step(), 126);

    // None left: a new connection waits in the queue, and the helper waits
    // with it rather than spinning on a failing accept.
    setDescriptorLimit(helper.pid(), lowestFree, startLimit);
    std::optional<Reply> waitingReply;
    std::thread waiting([&] { waitingReply = request(helper, {requests::readinessProbe()}); });
    std::this_thread::sleep_for(300ms);
    const long ticksBefore = processorTicks(helper.pid());
    std::this_thread::sleep_for(1s);
    const long ticksUsed = processorTicks(helper.pid()) - ticksBefore;
    EXPECT_LT(ticksUsed, ::sysconf(_SC_CLK_TCK) / 4) << "the helper spun on a failing accept";

    setDescriptorLimit(helper.pid(), startLimit, startLimit);
    waiting.join();
    EXPECT_EQ(waitingReply, ready);
    EXPECT_EQ(session.step(), 0);
    EXPECT_TRUE(helper.isRunning());
}

// The output limit stops the run at once; the stop sequence's SIGTERM is
// ignored, so only its SIGKILL ends the child.
TEST(HelperFault, ChildThatIgnoresTerminationIsKilled) {
    HelperProcess helper;
    helper.setBehaviour("purge", "ignore 15\npid\nout 1100000\nsleep 60000\n");
    const auto reply = request(helper, {requests::purgeInactiveMemory()});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 74);
    EXPECT_TRUE(allEnded(recordedPids(helper, "purge")));
    EXPECT_EQ(request(helper, {requests::readinessProbe()}), ready);
    EXPECT_EQ(helper.children(), std::vector<pid_t>{});
}

// The tool exits at once but leaves a descendant holding its pipes: the run
// goes on to the 15-second deadline, which ends the whole process group.
TEST(HelperFault, DescendantHoldingThePipesIsEndedAtTheDeadline) {
    HelperProcess helper;
    helper.setBehaviour("purge", "descendant\npid\nout 2\nexit 0\n");
    EXPECT_EQ(request(helper, {requests::purgeInactiveMemory()}), (Reply{124, "oo", ""}));
    const std::vector<pid_t> pids = recordedPids(helper, "purge");
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_TRUE(allEnded(pids));
    EXPECT_EQ(request(helper, {requests::readinessProbe()}), ready);
    EXPECT_EQ(helper.children(), std::vector<pid_t>{});
}

// A uid without a user-database entry has no home folder, so no property
// list path is safe for it; requests without one are judged as for anyone.
TEST(HelperFault, ClientUnknownToTheUserDatabase) {
    constexpr uid_t unknownUser = 54321;
    if (::getpwuid(unknownUser) != nullptr) {
        GTEST_SKIP() << "uid " << unknownUser << " has a user-database entry here";
    }
    HelperProcess helper;
    const Value bootstrap =
        requests::launchctlBootstrap("system", "/Library/LaunchDaemons/sample.job.plist");
    EXPECT_EQ(requestAsUnprivilegedClient(helper.socketPath(), {bootstrap}, unknownUser),
              (Reply{126, "", policyRefusal}));
    EXPECT_EQ(requestAsUnprivilegedClient(helper.socketPath(),
                                          {requests::launchctlPrintDisabledSystem()}, unknownUser),
              (Reply{0, "launchctl ran\n", ""}));
    EXPECT_EQ(helper.runs(), "/bin/launchctl print-disabled system\n");
    // The same bootstrap from a user the database knows is run.
    EXPECT_EQ(request(helper, {bootstrap}), (Reply{0, "launchctl ran\n", ""}));
}

}  // namespace
