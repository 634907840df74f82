// The real helper under load: 64 admitted clients at once, each with a long
// session of mixed requests, while unsigned clients, clients that stall half
// way through a frame and clients that connect and vanish press on the same
// socket. Every reply must be right, every admitted client served within a
// bounded wait, and the helper must end with what it started with.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_process_support.h"
#include "ipc_test_support.h"
#include "request_builders.h"

namespace {

using namespace std::chrono_literals;
using namespace helper_test;
using dorvan::client::Reply;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;
using Clock = std::chrono::steady_clock;

// Sanitized builds run every process several times slower; the shape of the
// load stays, its length shrinks. Under ThreadSanitizer every sleep of every
// thread walks the runtime's list of all threads under one lock, which with
// 64 supervising threads starves thread creation for seconds; fewer clients
// keep the helper's own timing meaningful there.
#if defined(__SANITIZE_THREAD__)
constexpr int requestsPerClient = 40;
constexpr int admittedClients = 16;
constexpr auto stallClosedWithin = 30s;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int requestsPerClient = 40;
constexpr int admittedClients = 64;
constexpr auto stallClosedWithin = 30s;
#else
constexpr int requestsPerClient = 200;
constexpr int admittedClients = 64;
// The helper's 5-second frame timeout, with room for a busy machine.
constexpr auto stallClosedWithin = 10s;
#endif
constexpr int unsignedConnections = 1000;
constexpr int unsignedProcesses = 4;
constexpr int stallingClients = 16;
constexpr int vanishingConnections = 200;
constexpr int vanishingProcesses = 4;
// The longest any one request of an admitted client may wait for its reply,
// its one-second sleep included.
constexpr auto boundedWait = 15s;

const Reply ready{0, "dorvan-helper-ready\n", ""};
const Reply refused{126, "", "Privileged request rejected by policy."};
const Reply empty{0, "", ""};

Value refusedEntry() {
    return Value::Dictionary{{"executable", Value("/bin/sh")},
                             {"arguments", Value(Value::Array{Value("-c"), Value("id")})}};
}

// Exit statuses of an admitted client's session.
enum SessionOutcome : int {
    served = 0,
    neverAdmitted = 10,
    connectionLost = 11,
    wrongReply = 12,
    waitedTooLong = 13,
    killTargetSurvived = 14,
};

// The first request; the connection is tried again while the helper closes
// it unanswered, as it does to connections beyond its ceiling.
std::optional<HelperClient> admittedConnection(const std::string& socketPath) {
    const auto giveUp = Clock::now() + 30s;
    while (Clock::now() < giveUp) {
        std::optional<HelperClient> client = HelperClient::connect(socketPath);
        if (client && client->execute({requests::readinessProbe()}) == ready) {
            return client;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// One request of the session: a kill of a child of this client, the one
// sleep, a refused request or the readiness probe.
int sendMixedRequest(HelperClient& client, int index) {
    std::optional<Reply> reply;
    Reply expected = ready;
    const auto started = Clock::now();
    if (index % 10 == 3) {
        KillTarget target;
        const std::optional<Value> kill =
            requests::killProcess(target.pid(), requests::KillSignal::terminate);
        if (!kill) {
            return killTargetSurvived;
        }
        reply = client.execute({*kill});
        expected = empty;
        if (reply == expected && target.terminatingSignal() != SIGTERM) {
            return killTargetSurvived;
        }
    } else if (index == requestsPerClient / 2) {
        reply = client.execute({requests::sleepOneSecond()});
        expected = empty;
    } else if (index % 4 == 1) {
        reply = client.execute({requests::readinessProbe(), refusedEntry()});
        expected = refused;
    } else {
        reply = client.execute({requests::readinessProbe()});
    }
    if (!reply) {
        return connectionLost;
    }
    if (*reply != expected) {
        return wrongReply;
    }
    return Clock::now() - started > boundedWait ? waitedTooLong : served;
}

int runSession(const std::string& socketPath) {
    // Dropping from root left this process undumpable, which hides its
    // children's executables in /proc from itself; a client started by its
    // user is dumpable.
    ::prctl(PR_SET_DUMPABLE, 1);
    std::optional<HelperClient> client = admittedConnection(socketPath);
    if (!client) {
        return neverAdmitted;
    }
    for (int index = 1; index < requestsPerClient; ++index) {
        if (const int outcome = sendMixedRequest(*client, index); outcome != served) {
            return outcome;
        }
    }
    return served;
}

// Connects and sends the first half of a valid frame, then waits: the helper
// must close the connection (at most one frame timeout later) and answer
// nothing.
int stallHalfWayThroughAFrame(const std::string& socketPath) {
    const std::vector<std::uint8_t> frame = dorvan::platform::encodeFrame(
        dorvan::platform::encodeCall(ipc_test::executeCall({requests::readinessProbe()})));
    const std::vector<std::uint8_t> half(frame.begin(), frame.begin() + frame.size() / 2);
    std::optional<dorvan::platform::ClientConnection> connection =
        dorvan::platform::ClientConnection::connect(socketPath);
    if (!connection) {
        return ipc_test::couldNotConnect;
    }
    // A connection beyond the ceiling is closed before the half frame is out.
    if (!ipc_test::sendBytes(connection->socket(), half)) {
        return ipc_test::closedWithoutReply;
    }
    return ipc_test::awaitAnswer(connection->socket(), stallClosedWithin);
}

// Connects and goes at once; every other one first sends a whole request.
int connectAndVanish(const std::string& socketPath, int count) {
    for (int index = 0; index < count; ++index) {
        std::optional<dorvan::platform::ClientConnection> connection =
            dorvan::platform::ClientConnection::connect(socketPath);
        if (connection && index % 2 == 0) {
            connection->send(ipc_test::executeCall({requests::readinessProbe()}));
        }
    }
    return 0;
}

// Runs the unsigned client program, which calls `count` times and reports
// whether any call was answered.
int callUnsigned(const std::string& socketPath, int count) {
    const std::string calls = std::to_string(count);
    ::execl(DORVAN_IPC_CLIENT_CHILD, DORVAN_IPC_CLIENT_CHILD, "calls", socketPath.c_str(),
            calls.c_str(), static_cast<char*>(nullptr));
    return ipc_test::unexpected;
}

// Descriptors and threads of the helper at rest. Connections are released
// when the next one is accepted, so a probe is sent until the counts settle.
struct Footprint {
    std::size_t descriptors;
    std::size_t threads;
    friend bool operator==(const Footprint&, const Footprint&) = default;
};

Footprint restingFootprint(const HelperProcess& helper) {
    EXPECT_EQ(requestAsUnprivilegedClient(helper.socketPath(), {requests::readinessProbe()}),
              ready);
    // The probe's own connection thread ends just after its reply.
    std::this_thread::sleep_for(200ms);
    return {helper.descriptorCount(), helper.threadCount()};
}

TEST(HelperLoad, AdmittedClientsAreServedWhileOthersPressOnTheSocket) {
    HelperProcess helper;
    const std::string& socketPath = helper.socketPath();
    const Footprint before = restingFootprint(helper);

    std::vector<std::unique_ptr<ipc_test::ForkedClient>> sessions;
    for (int index = 0; index < admittedClients; ++index) {
        sessions.push_back(
            std::make_unique<ipc_test::ForkedClient>([&] { return runSession(socketPath); }));
    }
    std::vector<std::unique_ptr<ipc_test::ForkedClient>> unsignedClients;
    for (int index = 0; index < unsignedProcesses; ++index) {
        unsignedClients.push_back(std::make_unique<ipc_test::ForkedClient>(
            [&] { return callUnsigned(socketPath, unsignedConnections / unsignedProcesses); }));
    }
    std::vector<std::unique_ptr<ipc_test::ForkedClient>> vanishing;
    for (int index = 0; index < vanishingProcesses; ++index) {
        vanishing.push_back(std::make_unique<ipc_test::ForkedClient>([&] {
            return connectAndVanish(socketPath, vanishingConnections / vanishingProcesses);
        }));
    }
    std::vector<std::unique_ptr<ipc_test::ForkedClient>> stalling;
    for (int index = 0; index < stallingClients; ++index) {
        stalling.push_back(std::make_unique<ipc_test::ForkedClient>(
            [&] { return stallHalfWayThroughAFrame(socketPath); }));
    }

    for (auto& client : unsignedClients) {
        EXPECT_EQ(client->wait(), ipc_test::closedWithoutReply) << "an unsigned client was served";
    }
    for (auto& client : vanishing) {
        EXPECT_EQ(client->wait(), 0);
    }
    for (auto& client : stalling) {
        EXPECT_EQ(client->wait(), ipc_test::closedWithoutReply)
            << "a stalled connection was not closed unanswered";
    }
    for (auto& session : sessions) {
        EXPECT_EQ(session->wait(), served);
    }

    EXPECT_TRUE(helper.isRunning());
    EXPECT_TRUE(ipc_test::waitUntil([&] { return restingFootprint(helper) == before; }, 20s))
        << "descriptors " << helper.descriptorCount() << " (before " << before.descriptors
        << "), threads " << helper.threadCount() << " (before " << before.threads << ")";
    EXPECT_EQ(helper.children(), std::vector<pid_t>{}) << "a child of the helper was not reaped";
}

}  // namespace
