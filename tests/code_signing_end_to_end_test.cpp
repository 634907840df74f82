// The code-signature check as the service enforces it: real client processes,
// running as an unprivileged user, connect to a listener that verifies them
// with SignatureVerifier against the helper's own requirement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "code_signing_fixture.h"
#include "connection_delegate.h"
#include "dorvan/platform/code_requirement.h"
#include "dorvan/platform/listener.h"
#include "dorvan/platform/signature_verifier.h"
#include "dorvan/platform/socket_endpoint.h"
#include "dorvan/platform/trust_anchor.h"
#include "ipc_test_support.h"

namespace {

using namespace ipc_test;
using dorvan::platform::Connection;
using dorvan::platform::ExportedInterface;
using dorvan::platform::ExportedObject;
using dorvan::platform::Listener;
using dorvan::platform::ListenerDelegate;
using dorvan::platform::ListenerSettings;
using dorvan::platform::ReplyHandler;
using dorvan::platform::SignatureVerifier;
using dorvan::platform::UniqueFd;
using dorvan::testing::TestIdentity;

// The requirement every accepted connection is given; as connection_delegate_test.cpp shows, it
// admits this identifier or the identifier plus ".preview", and only a leaf certificate whose
// subject OU equals `team`.
const std::string clientIdentifier = "com.dorvan.desktop";
const std::string team = "DORVANTEAM";
const std::string requirement = makeCodeSigningRequirement(clientIdentifier, team);

class CountingObject final : public ExportedObject {
  public:
    // Counts before replying, so once a child has its reply the count already includes that call
    // and the test can read it without waiting.
    void invoke(const Call&, ReplyHandler reply) override {
        ++deliveries;
        reply(Value(Value::Dictionary{{"status", Value(dorvan::platform::Number::fromSigned(0))}}));
    }
    // Atomic, since invoke increments it and the test reads it through deliveries().
    std::atomic<int> deliveries = 0;
};

class RequireSignedClient final : public ListenerDelegate {
  public:
    // Accepts every connection, giving each the requirement, the interface, the counting object
    // and an invalidation counter before resume(). In the cases below, a client that fails the
    // requirement still ends with closedWithoutReply, no delivery and one more invalidation.
    bool shouldAcceptNewConnection(Listener&,
                                   const std::shared_ptr<Connection>& connection) override {
        connection->setCodeSigningRequirement(requirement);
        connection->setExportedInterface(ExportedInterface(
            {{"execute:withReply:", {Value::Kind::array}, Value::Kind::dictionary}}));
        connection->setExportedObject(object);
        connection->setInvalidationHandler([this] { ++invalidations; });
        connection->resume();
        return true;
    }
    std::shared_ptr<CountingObject> object = std::make_shared<CountingObject>();
    std::atomic<int> invalidations = 0;
};

// Runs a copy of the client child as nobody with `input` as its descriptor 0.
class ClientProcess {
  public:
    ClientProcess(const std::string& program, std::vector<std::string> arguments, int input = -1)
        : process_(
              [&]() -> int {
                  // dup2 returns the new descriptor, 0, on success. The copy on 0 does not inherit
                  // close-on-exec, so a socketpair end made with SOCK_CLOEXEC survives the execv
                  // below.
                  if (input >= 0 && ::dup2(input, 0) != 0) {
                      return unexpected;
                  }
                  // execv takes a null-terminated array of char pointers into `program` and
                  // `arguments`, with the program path as argv[0].
                  std::vector<char*> argv{const_cast<char*>(program.c_str())};
                  for (std::string& argument : arguments) {
                      argv.push_back(argument.data());
                  }
                  argv.push_back(nullptr);
                  ::execv(program.c_str(), argv.data());
                  // execv returns only when it failed, so reaching here means the copy could not
                  // start.
                  return unexpected;
              },
              true) {}

    int wait() { return process_.wait(); }

  private:
    ForkedClient process_;
};

class CodeSigningEndToEndTest : public ::testing::Test {
  protected:
    // Both roots are made once per suite. Only anchor_ is trusted by verifier_, and foreignAnchor_
    // signs the case whose chain ends at a root the verifier does not know.
    static void SetUpTestSuite() {
        anchor_ = new TestIdentity(dorvan::testing::makeRootAuthority("Service Anchor"));
        foreignAnchor_ = new TestIdentity(dorvan::testing::makeRootAuthority("Foreign Anchor"));
    }
    static void TearDownTestSuite() {
        delete anchor_;
        delete foreignAnchor_;
    }

    void SetUp() override {
        std::optional<UniqueFd> socket =
            dorvan::platform::bindListeningSocket(socketFolder_.socketPath());
        ASSERT_TRUE(socket.has_value());
        ListenerSettings settings;
        settings.connectionLimits.frameTimeout = std::chrono::milliseconds(2000);
        // The listener keeps a pointer to verifier_, which is declared before listener_ and so
        // outlives it.
        listener_ = std::make_unique<Listener>(std::move(*socket), &verifier_, settings);
        listener_->setDelegate(delegate_);
        listener_->resume();
    }

    void TearDown() override { listener_.reset(); }

    // A copy of the client child signed by a certificate for `signerTeam`
    // under `issuer`; unsigned when `issuer` is null.
    std::string client(const std::string& name, const TestIdentity* issuer,
                       const std::string& identifier, const std::string& signerTeam = team) {
        // Each call needs its own name, because copyExecutable overwrites an existing file.
        const std::string path = folder_.file(name);
        dorvan::testing::copyExecutable(DORVAN_IPC_CLIENT_CHILD, path);
        if (issuer != nullptr) {
            sign(path, *issuer, identifier, signerTeam);
        }
        return path;
    }

    static void sign(const std::string& path, const TestIdentity& issuer,
                     const std::string& identifier, const std::string& signerTeam = team) {
        // Each call issues a fresh leaf with common name "Signer <path>" and OU `signerTeam`; the
        // requirement's team check reads that OU, which is how "another team" is refused. The
        // chain argument holds only this leaf's PEM.
        const TestIdentity signer =
            dorvan::testing::issueCertificate(issuer, {"Signer " + path, signerTeam});
        dorvan::testing::signFile(signer, signer.certificatePem(), identifier, path);
    }

    int deliveries() const { return delegate_->object->deliveries; }
    int invalidations() const { return delegate_->invalidations; }
    std::string socketPath() const { return socketFolder_.socketPath(); }

    static inline TestIdentity* anchor_ = nullptr;
    static inline TestIdentity* foreignAnchor_ = nullptr;
    dorvan::testing::TemporaryDirectory folder_;
    SocketFolder socketFolder_;
    // Built from anchor_, so it relies on SetUpTestSuite having run before the fixture is
    // constructed, as gtest does for each test in the suite.
    SignatureVerifier verifier_{anchor_->certificatePem()};
    std::shared_ptr<RequireSignedClient> delegate_ = std::make_shared<RequireSignedClient>();
    std::unique_ptr<Listener> listener_;
};

TEST_F(CodeSigningEndToEndTest, HelperRequirementParses) {
    EXPECT_TRUE(dorvan::platform::CodeRequirement::parse(clientCodeSigningRequirement()));
    EXPECT_TRUE(dorvan::platform::CodeRequirement::parse(requirement));
}

// A development build signs its own dorvanctl under the CA it embeds in the
// helper: the helper built beside it must admit it.
TEST(BuiltClientTest, DorvanctlMeetsTheBuiltHelpersRequirement) {
#ifdef DORVAN_DEV_SIGNED_CLIENT
    using namespace dorvan::platform;
    const std::optional<TrustAnchor> anchor = TrustAnchor::fromPem(dorvanTrustAnchorPem());
    ASSERT_TRUE(anchor.has_value());
    const UniqueFd executable(::open(DORVAN_DEV_SIGNED_CLIENT, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(executable.valid());
    const auto signature = readSignatureFile(signaturePathFor(DORVAN_DEV_SIGNED_CLIENT));
    ASSERT_TRUE(signature.has_value());
    const SignatureVerdict verdict =
        verifyExecutableSignature(*anchor, executable.get(), *signature);
    // get_if yields null when the verdict holds anything but VerifiedSignature, so the assertion
    // stops the test before facts() is reached.
    const auto* verified = std::get_if<VerifiedSignature>(&verdict);
    ASSERT_NE(verified, nullptr);
    EXPECT_TRUE(requirementIsSatisfied(clientCodeSigningRequirement(), verified->facts()));
#else
    GTEST_SKIP() << "a release build signs its clients in its own pipeline";
#endif
}

TEST_F(CodeSigningEndToEndTest, OnlyCorrectlySignedClientsGetARequestThrough) {
    struct Case {
        const char* name;
        std::string program;
        bool served;
    };
    // A signature for a program that differs from the client by one byte.
    const std::string otherExecutable = client("other-executable", nullptr, clientIdentifier);
    dorvan::testing::appendByte(otherExecutable);
    sign(otherExecutable, *anchor_, clientIdentifier);
    std::string signedForOther = client("signed-for-other", nullptr, clientIdentifier);
    ASSERT_EQ(::rename(dorvan::platform::signaturePathFor(otherExecutable).c_str(),
                       dorvan::platform::signaturePathFor(signedForOther).c_str()),
              0);
    // Signed first, then a zero byte is appended, so its content no longer matches its own
    // signature.
    const std::string changed = client("changed", anchor_, clientIdentifier);
    dorvan::testing::appendByte(changed);
    // Every case runs the same client child, and only the signing differs; "preview build" is
    // served because the requirement also admits the identifier plus ".preview".
    const Case cases[] = {
        {"client", client("client", anchor_, clientIdentifier), true},
        {"preview build", client("preview", anchor_, clientIdentifier + ".preview"), true},
        {"unsigned", client("unsigned", nullptr, clientIdentifier), false},
        {"another identifier", client("another-id", anchor_, "com.dorvan.other"), false},
        {"another team", client("another-team", anchor_, clientIdentifier, "OTHERTEAM1"), false},
        {"chain to another anchor", client("foreign", foreignAnchor_, clientIdentifier), false},
        {"signature made for another executable", signedForOther, false},
        {"executable changed after signing", changed, false},
    };
    int expectedDeliveries = 0;
    int expectedInvalidations = 0;
    // Worked counts: after "client" and "preview build", deliveries is 2. Each of the six refused
    // cases leaves it at 2 and adds one to expectedInvalidations, which ends at 6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientProcess process(c.program, {"call", socketPath()});
        EXPECT_EQ(process.wait(), c.served ? replied : closedWithoutReply);
        expectedDeliveries += c.served ? 1 : 0;
        EXPECT_EQ(deliveries(), expectedDeliveries);
        if (!c.served) {
            ++expectedInvalidations;
            // Polled rather than read once, and compared with >=, so an invalidation from a served
            // connection ending in the meantime does not break the count.
            EXPECT_TRUE(waitUntil([&] { return invalidations() >= expectedInvalidations; }));
        }
    }
}

TEST_F(CodeSigningEndToEndTest, SocketPassedToAnUnsignedProcessDeliversNothing) {
    const std::string signedClient = client("client", anchor_, clientIdentifier);
    const std::string unsignedClient = client("unsigned", nullptr, clientIdentifier);
    int channel[2];
    // Each child gets one end as its descriptor 0; the parent keeps both ends open in UniqueFd
    // until the test ends.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const UniqueFd signedEnd(channel[0]);
    const UniqueFd unsignedEnd(channel[1]);
    // Exactly one delivery is expected: the signed sender gets replied, while the unsigned
    // receiver ends with closedWithoutReply.
    ClientProcess receiver(unsignedClient, {"receive-and-call"}, unsignedEnd.get());
    ClientProcess sender(signedClient, {"call-then-pass", socketPath()}, signedEnd.get());
    EXPECT_EQ(receiver.wait(), closedWithoutReply);
    EXPECT_EQ(sender.wait(), replied);
    EXPECT_EQ(deliveries(), 1);
}

TEST_F(CodeSigningEndToEndTest, ClientThatExecutesAnotherProgramDeliversNothingMore) {
    const std::string signedClient = client("client", anchor_, clientIdentifier);
    const std::string unsignedClient = client("unsigned", nullptr, clientIdentifier);
    // Expected outcome: the signed client's first call is delivered, and after it runs the
    // unsigned copy nothing more is. The child ends with closedWithoutReply, and exactly one
    // invalidation follows.
    ClientProcess process(signedClient, {"call-then-exec", socketPath(), unsignedClient});
    EXPECT_EQ(process.wait(), closedWithoutReply);
    EXPECT_EQ(deliveries(), 1);
    EXPECT_TRUE(waitUntil([&] { return invalidations() == 1; }));
}

}  // namespace
