// Admission and the connection registry of the helper, with the real listener
// on a private socket and forked client processes.
#include "connection_delegate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "dorvan/platform/peer_executable.h"
#include "dorvan/platform/socket_endpoint.h"
#include "ipc_test_support.h"

namespace {

using namespace ipc_test;
using dorvan::platform::Connection;
using dorvan::platform::ConnectionIdentity;
using dorvan::platform::ExecutableIdentity;
using dorvan::platform::Listener;
using dorvan::platform::ListenerDelegate;
using dorvan::platform::PeerProcess;
using dorvan::platform::PeerVerifier;

// The expected text shows the shape: the identifier or the identifier plus ".preview", and a leaf
// whose subject OU is the team.
TEST(CodeSigningRequirement, IsBuiltFromTheClientAndTeamIdentifiers) {
    EXPECT_EQ(makeCodeSigningRequirement("com.example.app", "ABCDE12345"),
              "anchor apple generic and (identifier \"com.example.app\" or identifier "
              "\"com.example.app.preview\") and certificate leaf[subject.OU] = \"ABCDE12345\"");
    EXPECT_EQ(clientCodeSigningRequirement(),
              makeCodeSigningRequirement(DORVAN_CLIENT_IDENTIFIER, DORVAN_TEAM_IDENTIFIER));
}

// Passes exactly the peers whose connection carries this build's requirement.
class RequirementCheckingVerifier final : public PeerVerifier {
  public:
    // Counts every call, matched or not; the tests read the count to tell whether admission
    // reached signature checking.
    std::optional<ExecutableIdentity> verify(std::string_view requirement,
                                             const PeerProcess& peer) const override {
        ++calls;
        if (requirement != clientCodeSigningRequirement()) {
            return std::nullopt;
        }
        return dorvan::platform::currentExecutableIdentity(peer);
    }
    // mutable so the const verify can count; atomic because the test reads it.
    mutable std::atomic<int> calls = 0;
};

// Sits between the listener and the helper's delegate and remembers every
// connection offered and the answer given.
class RecordingDelegate final : public ListenerDelegate {
  public:
    // Holds the helper's delegate weakly, so dropping the test's reference ends it; once it is
    // gone, every new connection is refused.
    explicit RecordingDelegate(std::weak_ptr<DorvanConnectionDelegate> inner)
        : inner_(std::move(inner)) {}
    bool shouldAcceptNewConnection(Listener& listener,
                                   const std::shared_ptr<Connection>& connection) override {
        // The inner delegate decides before the lock is taken; only the record is guarded.
        const auto inner = inner_.lock();
        const bool accepted = inner && inner->shouldAcceptNewConnection(listener, connection);
        const std::lock_guard guard(lock_);
        offered_.push_back({connection, accepted});
        return accepted;
    }
    struct Offer {
        // Weak, so the record never keeps a connection alive; offeredConnection returns null once
        // it has ended.
        std::weak_ptr<Connection> connection;
        bool accepted;
    };
    std::vector<Offer> offered() const {
        // A copy taken under the lock, so later offers do not change what the caller holds.
        const std::lock_guard guard(lock_);
        return offered_;
    }

  private:
    std::weak_ptr<DorvanConnectionDelegate> inner_;
    mutable std::mutex lock_;
    std::vector<Offer> offered_;
};

// One-byte steps between the test and its client child.
class Signal {
  public:
    Signal() {
        // With both ends at -1, post fails, and await returns false once poll times out, since
        // poll ignores a negative descriptor.
        if (::pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Signal() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    bool post() const { return ::write(fds_[1], "x", 1) == 1; }
    // Gives up after 20 seconds, so that a child that failed early cannot
    // hang the test.
    bool await() const {
        pollfd waiting{fds_[0], POLLIN, 0};
        char byte = 0;
        // Reading exactly one byte pairs each post with one await.
        return ::poll(&waiting, 1, 20'000) == 1 && ::read(fds_[0], &byte, 1) == 1;
    }

  private:
    int fds_[2];
};

// The reply of a refused request, as it arrives: a non-negative status travels
// as a CBOR unsigned integer.
bool isPolicyRefusal(const std::optional<Value>& reply) {
    // A reply passes only with exactly three keys: status 126, stdout "" and stderr "Privileged
    // request rejected by policy.". A fourth key or a status of 0 fails it.
    const Value* status = reply ? reply->find("status") : nullptr;
    return reply && reply->dictionary() && reply->dictionary()->size() == 3 && status &&
           status->number() && status->number()->unsignedLongLongValue() == 126 &&
           reply->find("stdout") && *reply->find("stdout") == Value("") && reply->find("stderr") &&
           *reply->find("stderr") == Value("Privileged request rejected by policy.");
}

class ConnectionDelegateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::optional<dorvan::platform::UniqueFd> socket =
            dorvan::platform::bindListeningSocket(folder.socketPath());
        ASSERT_TRUE(socket.has_value());
        // Default settings; the verifier is the counting one, and the recorder sits in front of
        // the helper's delegate.
        listener = std::make_unique<Listener>(std::move(*socket), &verifier);
        listener->setDelegate(recorder);
        listener->resume();
    }
    void TearDown() override { listener.reset(); }

    std::shared_ptr<Connection> offeredConnection(std::size_t index) const {
        const auto offers = recorder->offered();
        return index < offers.size() ? offers[index].connection.lock() : nullptr;
    }

    SocketFolder folder;
    RequirementCheckingVerifier verifier;
    std::shared_ptr<DorvanConnectionDelegate> delegate =
        std::make_shared<DorvanConnectionDelegate>();
    // `delegate` is the one strong owner, which HandlerAfterTheDelegateIsGoneDoesNothing releases.
    std::shared_ptr<RecordingDelegate> recorder = std::make_shared<RecordingDelegate>(delegate);
    std::unique_ptr<Listener> listener;
};

TEST_F(ConnectionDelegateTest, RootClientIsRefused) {
    const std::string path = folder.socketPath();
    // Runs as root. A verifier count of 0 shows the refusal comes before any signature check, and
    // no service is registered.
    ForkedClient root([&]() -> int { return callOnce(path); }, /*unprivileged=*/false);
    EXPECT_EQ(root.wait(), closedWithoutReply);
    const auto offers = recorder->offered();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_FALSE(offers[0].accepted);
    EXPECT_EQ(delegate->serviceCount(), 0u);
    EXPECT_EQ(verifier.calls, 0);
}

TEST_F(ConnectionDelegateTest, RegistryFollowsEachConnectionOfOneUser) {
    const std::string path = folder.socketPath();
    Signal childReady;
    Signal parentDone;
    ForkedClient client([&]() -> int {
        std::vector<std::optional<ClientConnection>> connections;
        for (int i = 0; i < 3; ++i) {
            connections.push_back(ClientConnection::connect(path));
            // Each connection must be admitted and get the policy refusal; exits 10, 11 or 12 tell
            // which one failed.
            if (!connections.back() || !isPolicyRefusal(connections.back()->call(executeCall()))) {
                return 10 + i;
            }
        }
        // Each step: report, wait for the test's checks, close the next one.
        for (int i = 0; i < 2; ++i) {
            if (!childReady.post() || !parentDone.await()) {
                return 20;
            }
            connections[static_cast<std::size_t>(i)].reset();
        }
        if (!childReady.post() || !parentDone.await()) {
            return 21;
        }
        return replied;
    });

    // The streamed status is evaluated only on failure, so a child that exited early shows its
    // exit code.
    ASSERT_TRUE(childReady.await()) << "client status " << client.wait();
    ASSERT_EQ(delegate->serviceCount(), 3u);
    std::vector<std::shared_ptr<Connection>> connections;
    for (std::size_t i = 0; i < 3; ++i) {
        connections.push_back(offeredConnection(i));
        ASSERT_NE(connections.back(), nullptr);
    }
    const ConnectionIdentity first = connections[0]->identity();
    const ConnectionIdentity second = connections[1]->identity();
    const ConnectionIdentity third = connections[2]->identity();
    ASSERT_NE(delegate->service(first), nullptr);
    EXPECT_NE(delegate->service(first), delegate->service(second));
    EXPECT_EQ(delegate->service(first)->clientUserID(), kNobody);
    EXPECT_EQ(delegate->service(second)->clientUserID(), kNobody);
    // One verification per connection, each with the matching requirement.
    EXPECT_EQ(verifier.calls, 3);

    // Ending the first connection removes exactly its entry.
    ASSERT_TRUE(parentDone.post());
    ASSERT_TRUE(childReady.await());
    // Polled rather than checked once, since the child's close is seen only through the listener.
    EXPECT_TRUE(waitUntil([&]() -> int { return connections[0]->isFinished(); }));
    EXPECT_EQ(delegate->serviceCount(), 2u);
    EXPECT_EQ(delegate->service(first), nullptr);
    EXPECT_NE(delegate->service(second), nullptr);
    EXPECT_NE(delegate->service(third), nullptr);

    // Interruption erases the entry; the invalidation that follows finds it
    // gone and leaves the registry as it was.
    connections[1]->interruptionHandler()();
    EXPECT_EQ(delegate->serviceCount(), 1u);
    EXPECT_EQ(delegate->service(second), nullptr);
    ASSERT_TRUE(parentDone.post());
    ASSERT_TRUE(childReady.await());
    EXPECT_TRUE(waitUntil([&]() -> int { return connections[1]->isFinished(); }));
    // Still 1: the later invalidation of the second connection neither removes the third's entry
    // nor counts the second twice.
    EXPECT_EQ(delegate->serviceCount(), 1u);
    EXPECT_NE(delegate->service(third), nullptr);

    ASSERT_TRUE(parentDone.post());
    // The child's return closes the third connection, which empties the registry.
    EXPECT_EQ(client.wait(), replied);
    EXPECT_TRUE(waitUntil([&]() -> int { return delegate->serviceCount() == 0; }));
}

TEST_F(ConnectionDelegateTest, HandlerAfterTheDelegateIsGoneDoesNothing) {
    const std::string path = folder.socketPath();
    Signal childReady;
    Signal parentDone;
    ForkedClient client([&]() -> int {
        std::optional<ClientConnection> connection = ClientConnection::connect(path);
        if (!connection || !connection->call(executeCall())) {
            return 10;
        }
        return childReady.post() && parentDone.await() ? replied : 11;
    });
    ASSERT_TRUE(childReady.await());
    // Fetched before the delegate is dropped, so the test still holds this connection.
    const std::shared_ptr<Connection> connection = offeredConnection(0);
    ASSERT_NE(connection, nullptr);
    const std::weak_ptr<DorvanConnectionDelegate> weakDelegate = delegate;
    delegate.reset();
    // Shows that nothing else, including handlers the delegate installed on the connection, kept a
    // strong reference.
    EXPECT_TRUE(weakDelegate.expired());
    ASSERT_TRUE(parentDone.post());
    EXPECT_EQ(client.wait(), replied);
    // The connection must still finish when its handlers run with no delegate left.
    EXPECT_TRUE(waitUntil([&]() -> int { return connection->isFinished(); }));
}

}  // namespace
