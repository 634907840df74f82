// The listener and its connections, driven in-process with real sockets and
// forked client processes running as an unprivileged user.
#include "dorvan/platform/listener.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dorvan/platform/peer_executable.h"
#include "dorvan/platform/socket_endpoint.h"
#include "descriptor_passing.h"
#include "ipc_test_support.h"

namespace {

using namespace ipc_test;
using dorvan::platform::Connection;
using dorvan::platform::ExecutableIdentity;
using dorvan::platform::ExportedInterface;
using dorvan::platform::ExportedObject;
using dorvan::platform::Listener;
using dorvan::platform::ListenerDelegate;
using dorvan::platform::ListenerSettings;
using dorvan::platform::PeerProcess;
using dorvan::platform::PeerVerifier;
using dorvan::platform::ReplyHandler;
using Bytes = std::vector<std::uint8_t>;

// AdmitAll gives every admitted connection this requirement, and TestVerifier passes only this
// exact text, so a peer is served only when both agree.
constexpr const char* kRequirement = "test requirement";

// Passes a peer when the requirement is the one the delegate set, answering
// the executable it runs; or refuses everyone.
class TestVerifier final : public PeerVerifier {
  public:
    explicit TestVerifier(bool passes) : passes_(passes) {}
    // Counts the call, then refuses when built to refuse or when the requirement differs;
    // otherwise it answers the identity of the executable the peer runs at this moment.
    std::optional<ExecutableIdentity> verify(std::string_view requirement,
                                             const PeerProcess& peer) const override {
        ++calls;
        if (!passes_ || requirement != kRequirement) {
            return std::nullopt;
        }
        return dorvan::platform::currentExecutableIdentity(peer);
    }
    // Mutable so that the const verify can count; tests compare it with the number of connections
    // that reached verification.
    mutable std::atomic<int> calls = 0;

  private:
    bool passes_;
};

class EchoObject final : public ExportedObject {
  public:
    // Counts the delivery and replies with a dictionary echoing the first argument; front() needs
    // at least one argument, and the exported interface declares exactly one array.
    void invoke(const dorvan::platform::Call& call, ReplyHandler reply) override {
        ++deliveries;
        reply(Value(Value::Dictionary{{"echo", call.arguments.front()}}));
    }
    std::atomic<int> deliveries = 0;
};

class AdmitAll final : public ListenerDelegate {
  public:
    // Configures each connection before resume: the requirement, an interface with one method
    // taking an array and answering a dictionary, the echo object and an invalidation counter.
    // Returning true admits it.
    bool shouldAcceptNewConnection(Listener&,
                                   const std::shared_ptr<Connection>& connection) override {
        connection->setCodeSigningRequirement(kRequirement);
        connection->setExportedInterface(ExportedInterface(
            {{"execute:withReply:", {Value::Kind::array}, Value::Kind::dictionary}}));
        connection->setExportedObject(object);
        connection->setInvalidationHandler([this] { ++invalidations; });
        connection->resume();
        return true;
    }
    std::shared_ptr<EchoObject> object = std::make_shared<EchoObject>();
    std::atomic<int> invalidations = 0;
};

class ListenerTest : public ::testing::Test {
  protected:
    // Binds the folder's socket and shortens frameTimeout to 500 ms, so a half-sent frame is
    // dropped well inside awaitAnswer's 20 s limit. The delegate is set before resume, so it is in
    // place for the first connection.
    void start(const PeerVerifier* verifier) {
        std::optional<dorvan::platform::UniqueFd> socket =
            dorvan::platform::bindListeningSocket(folder.socketPath());
        ASSERT_TRUE(socket.has_value());
        ListenerSettings settings;
        settings.connectionLimits.frameTimeout = std::chrono::milliseconds(500);
        listener = std::make_unique<Listener>(std::move(*socket), verifier, settings);
        listener->setDelegate(delegate);
        listener->resume();
    }
    int deliveries() const { return delegate->object->deliveries; }

    SocketFolder folder;
    TestVerifier passing{true};
    std::shared_ptr<AdmitAll> delegate = std::make_shared<AdmitAll>();
    std::unique_ptr<Listener> listener;
};

// Four-byte big-endian length prefix: 100 gives the bytes 0, 0, 0, 100.
Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// frameOf wraps arbitrary payload bytes and callFrame frames any call, including ones the
// interface does not declare, so the cases can send what a well-behaved client would not.
Bytes frameOf(const Bytes& payload) {
    Bytes frame = header(static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes callFrame(const Call& call) {
    return dorvan::platform::encodeFrame(dorvan::platform::encodeCall(call));
}

struct BadFrame {
    const char* name;
    Bytes bytes;
    bool endStream;  // the client shuts its sending side after the bytes
};

// Each case runs in a fresh unprivileged child. A bystander connection makes one call, an offender
// sends the bad bytes and must be closed without a reply, then the bystander calls again and a new
// connection calls once. Exit codes 10 to 13 tell which step failed.
TEST_F(ListenerTest, BadFrameClosesOnlyItsOwnConnection) {
    start(&passing);
    // One more repetition of the leading byte than kMaximumNestingDepth, then a closing byte, for
    // the case named too deep.
    Bytes tooDeep(dorvan::platform::kMaximumNestingDepth + 1, 0x81);
    tooDeep.push_back(0xf6);
    // A header announcing 100 bytes followed by only 10. The truncated case ends the stream after
    // them; the slow case leaves it open, so only the frame timeout can end it.
    Bytes partial = header(100);
    partial.resize(partial.size() + 10, 0xf6);
    // The oversized case sends only a header one above kMaximumRequestFrameBytes, so the length
    // alone must get the connection closed.
    const BadFrame cases[] = {
        {"oversized", header(dorvan::platform::kMaximumRequestFrameBytes + 1), false},
        {"truncated", partial, true},
        {"slow", partial, false},
        {"not CBOR", frameOf({0xff, 0xfe, 0xfd}), false},
        {"too deep", frameOf(tooDeep), false},
        {"empty frame", header(0), false},
        {"not a call", frameOf(dorvan::platform::encodeCbor(Value(Value::Array{}))), false},
        {"undeclared method", callFrame(Call{"execute:", {Value(Value::Array{})}}), false},
        {"argument of the wrong kind", callFrame(Call{"execute:withReply:", {Value("x")}}), false},
        {"extra argument",
         callFrame(Call{"execute:withReply:", {Value(Value::Array{}), Value(Value::Array{})}}),
         false},
    };
    const std::string path = folder.socketPath();
    for (const BadFrame& bad : cases) {
        const int before = deliveries();
        ForkedClient client([&]() -> int {
            std::optional<ClientConnection> bystander = ClientConnection::connect(path);
            if (!bystander || !bystander->call(executeCall())) {
                return 10;
            }
            std::optional<ClientConnection> offender = ClientConnection::connect(path);
            if (!offender || !sendBytes(offender->socket(), bad.bytes)) {
                return 11;
            }
            if (bad.endStream) {
                ::shutdown(offender->socket(), SHUT_WR);
            }
            // Any byte coming back counts as replied and fails the case; the offender must see end
            // of stream or a reset.
            if (awaitAnswer(offender->socket()) != closedWithoutReply) {
                return 12;
            }
            if (!bystander->call(executeCall())) {
                return 13;
            }
            return callOnce(path);
        });
        EXPECT_EQ(client.wait(), replied) << bad.name;
        // Three means two bystander calls plus one callOnce; none of the offender's bytes may
        // reach the echo object.
        EXPECT_EQ(deliveries() - before, 3) << bad.name;
    }
}

// The child holds 64 connections, each proven admitted by one call, then expects a 65th to be
// closed at once while the first and last still answer. That gives 64 plus 2, so 66 deliveries.
TEST_F(ListenerTest, ConnectionsBeyondTheCeilingAreClosedAtOnce) {
    start(&passing);
    const std::string path = folder.socketPath();
    ForkedClient client([&]() -> int {
        std::vector<ClientConnection> admitted;
        for (int i = 0; i < 64; ++i) {
            std::optional<ClientConnection> connection = ClientConnection::connect(path);
            if (!connection || !connection->call(executeCall())) {
                return 10;
            }
            admitted.push_back(std::move(*connection));
        }
        std::optional<ClientConnection> extra = ClientConnection::connect(path);
        if (!extra || awaitAnswer(extra->socket()) != closedWithoutReply) {
            return 11;
        }
        if (!admitted.front().call(executeCall()) || !admitted.back().call(executeCall())) {
            return 12;
        }
        return replied;
    });
    EXPECT_EQ(client.wait(), replied);
    EXPECT_EQ(deliveries(), 66);
    EXPECT_TRUE(waitUntil([&]() -> int { return listener->liveConnectionCount() == 0; }));
}

TEST_F(ListenerTest, PeerThatFailsVerificationGetsNothingDelivered) {
    TestVerifier refusing{false};
    start(&refusing);
    const std::string path = folder.socketPath();
    ForkedClient client([&]() -> int { return callOnce(path); });
    EXPECT_EQ(client.wait(), closedWithoutReply);
    // Verification runs once for the one connection, and a refusal leads to invalidation rather
    // than a reply.
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_EQ(deliveries(), 0);
    EXPECT_TRUE(waitUntil([&]() -> int { return delegate->invalidations == 1; }));
}

// With no verifier but a requirement set by the delegate, the connection must be closed unserved
// and invalidated.
TEST_F(ListenerTest, WithoutVerifierNoConnectionWithRequirementIsServed) {
    start(nullptr);
    const std::string path = folder.socketPath();
    ForkedClient client([&]() -> int { return callOnce(path); });
    EXPECT_EQ(client.wait(), closedWithoutReply);
    EXPECT_EQ(deliveries(), 0);
    EXPECT_TRUE(waitUntil([&]() -> int { return delegate->invalidations == 1; }));
}

// The descriptor of a served connection is handed through the socketpair channel to a second
// process, whose call on it must not be served.
TEST_F(ListenerTest, AnotherProcessSendingOnAPassedSocketIsNotServed) {
    start(&passing);
    const std::string path = folder.socketPath();
    ForkedClient client([&]() -> int {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) {
            return 10;
        }
        // The second process exists before the connection does, so it can
        // only get the connection by having it passed.
        ForkedClient receiver(
            [&]() -> int {
                // The receiver is forked with unprivileged false because its parent already runs
                // as the unprivileged user, where setgroups would fail. It sends a call frame on
                // the passed descriptor and exits with awaitAnswer's outcome.
                const int fd = receiveDescriptor(channel[1]);
                if (fd < 0 || !sendBytes(fd, callFrame(executeCall()))) {
                    return 20;
                }
                return static_cast<int>(awaitAnswer(fd));
            },
            false);
        std::optional<ClientConnection> connection = ClientConnection::connect(path);
        if (!connection || !connection->call(executeCall())) {
            return 11;
        }
        if (!sendDescriptor(channel[0], connection->socket())) {
            return 12;
        }
        // The outer child exits with the receiver's outcome, expected to be closedWithoutReply;
        // the one delivery is the outer child's own call.
        return receiver.wait();
    });
    EXPECT_EQ(client.wait(), closedWithoutReply);
    EXPECT_EQ(deliveries(), 1);
}

// A peer that replaces its program after it was verified keeps its pid, but
// not its executable: its next message is not delivered.
TEST_F(ListenerTest, PeerThatExecutesAnotherProgramIsNotServed) {
    start(&passing);
    const std::string path = folder.socketPath();
    // Each byte of a valid call frame becomes a three-digit octal escape for printf, 10 giving
    // \012, so sh writes the exact frame.
    std::string escaped;
    for (const std::uint8_t byte : callFrame(executeCall())) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "\\%03o", byte);
        escaped += octal;
    }
    // The script writes the frame to descriptor 3, then sleeps 2 s to keep the connection open
    // while the listener handles it.
    const std::string script = "printf '" + escaped + "' >&3 && sleep 2";
    ForkedClient client([&]() -> int {
        std::optional<ClientConnection> connection = ClientConnection::connect(path);
        // dup2 puts the socket on descriptor 3, and a descriptor made by dup2 does not carry
        // close-on-exec, so it stays open across execl.
        if (!connection || !connection->call(executeCall()) ||
            ::dup2(connection->socket(), 3) != 3) {
            return 10;
        }
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        return 11;
    });
    // 0 is the shell's exit status, which shows execl ran; the one delivery is the call made
    // before the program changed.
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(deliveries(), 1);
    EXPECT_TRUE(waitUntil([&]() -> int { return delegate->invalidations == 1; }));
}

// An earlier bind whose descriptor is already closed leaves its socket file behind. Binding again
// must replace it with a socket of mode 0666 that an unprivileged child can connect to.
TEST(SocketEndpoint, BindReplacesAStaleSocketFileAndOpensItToEveryone) {
    SocketFolder folder;
    const std::string path = folder.socketPath();
    {
        // A socket file left behind by an earlier run that ended abruptly.
        std::optional<dorvan::platform::UniqueFd> earlier =
            dorvan::platform::bindListeningSocket(path);
        ASSERT_TRUE(earlier.has_value());
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    std::optional<dorvan::platform::UniqueFd> socket = dorvan::platform::bindListeningSocket(path);
    ASSERT_TRUE(socket.has_value());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    ForkedClient client(
        [&]() -> int { return ClientConnection::connect(path) ? replied : couldNotConnect; });
    EXPECT_EQ(client.wait(), replied);
}

// A regular file at the socket path makes bind fail, and the file stays in place.
TEST(SocketEndpoint, BindLeavesAFileThatIsNotASocketAlone) {
    SocketFolder folder;
    const std::string path = folder.socketPath();
    { std::ofstream(path) << "keep"; }
    EXPECT_FALSE(dorvan::platform::bindListeningSocket(path).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// LISTEN_PID names another process, so activation must refuse; the test expects both variables
// removed even then.
TEST(SocketEndpoint, ActivationNeedsThisProcessAndOneSocket) {
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    EXPECT_FALSE(dorvan::platform::activatedListeningSocket().has_value());
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(dorvan::platform::socketPathForService("com.example.helper"),
              "/run/com.example.helper.socket");
}

}  // namespace
