/*
 * Exercises SignatureVerifier against real running processes. Each case copies the test child to a
 * fresh file, signs it with a certificate issued by a test root authority, starts it paused, and
 * asks whether that live process meets helperRequirement. PausedChild supplies the pid, uid and
 * pidfd that make up the PeerProcess. An admitted peer must come back with the device and inode of
 * the file it was started from; a broken requirement, anchor or pid/pidfd pairing must give
 * nullopt.
 */
#include "dorvan/platform/signature_verifier.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "code_signing_fixture.h"
#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {
namespace {

using testing::TestIdentity;

constexpr uid_t nobody = 65534;
const std::string clientIdentifier = "com.dorvan.desktop";
const std::string team = "DORVANTEAM";
// Admits only the exact client identifier or its ".preview" variant, and only from a leaf
// certificate whose subject OU is the team; the test cases each break one of these clauses.
const std::string helperRequirement =
    "anchor apple generic and (identifier \"" + clientIdentifier + "\" or identifier \"" +
    clientIdentifier + ".preview\") and certificate leaf[subject.OU] = \"" + team + "\"";

// A child that runs `executable` (the test child, told to read its standard
// input) as an unprivileged user when the test runs as root, and stays paused
// on that read until the test ends. Killed and reaped on destruction.
class PausedChild {
  public:
    explicit PausedChild(const std::string& executable) {
        int input[2];
        int execReport[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(execReport, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(execReport[0]);
            ::dup2(input[0], 0);
            // Never returns: the child either becomes the executable or exits with 127 after
            // writing errno to the report pipe.
            runAsUnprivilegedUser(executable, execReport[1]);
        }
        ::close(input[0]);
        ::close(execReport[1]);
        // Holding the write end of the child's standard input open keeps its read blocked. It is
        // closed only when this object is destroyed, after stop() in the destructor body has
        // killed the child.
        input_ = UniqueFd(input[1]);
        const UniqueFd report(execReport[0]);
        // The report pipe closes on a successful exec; until then
        // /proc/<pid>/exe would still name the test program.
        int error = 0;
        ssize_t count;
        do {
            count = ::read(report.get(), &error, sizeof error);
        } while (count < 0 && errno == EINTR);
        // A zero-byte read means end of file with nothing written, so exec succeeded. A failed
        // privilege drop or exec writes an int, so count is positive and the child counts as not
        // started.
        started_ = pid_ > 0 && count == 0;
        // The pidfd pins this exact process. With pid_ at -1 the call fails, and the invalid
        // descriptor keeps started() false.
        pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }

    ~PausedChild() { stop(); }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            // Resetting pid_ to -1 makes the second stop(), from the destructor, do nothing.
            // pidfd_ stays open, which the gone-peer test relies on.
            pid_ = -1;
        }
    }

    bool started() const { return started_ && pidfd_.valid(); }
    // The uid is always reported as nobody, the user the child drops to when the test runs as
    // root.
    PeerProcess peer() const { return {pid_, nobody, pidfd_.get()}; }
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }

  private:
    // Supplementary groups and the group id are dropped before the user id, because setgroups and
    // setgid need the privilege that setuid gives up.
    [[noreturn]] static void runAsUnprivilegedUser(const std::string& executable, int report) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            const int error = errno;
            (void)!::write(report, &error, sizeof error);
            ::_exit(127);
        }
        char* const argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("stdin"),
                              nullptr};
        ::execv(executable.c_str(), argv);
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }

    pid_t pid_ = -1;
    bool started_ = false;
    UniqueFd input_;
    UniqueFd pidfd_;
};

class SignatureVerifierTest : public ::testing::Test {
  protected:
    // Built once for the whole suite: a root anchor and two leaves it issues, one with the team OU
    // and one with another team.
    static void SetUpTestSuite() {
        anchor_ = new TestIdentity(testing::makeRootAuthority("Verifier Anchor"));
        signer_ = new TestIdentity(testing::issueCertificate(*anchor_, {"Client Signer", team}));
        otherTeam_ =
            new TestIdentity(testing::issueCertificate(*anchor_, {"Other Signer", "OTHERTEAM1"}));
    }
    static void TearDownTestSuite() {
        delete anchor_;
        delete signer_;
        delete otherTeam_;
    }

    // A fresh copy of the test child, signed as `identifier` by `signer`
    // (unsigned when `signer` is null).
    std::string makeClient(const std::string& name, const TestIdentity* signer,
                           const std::string& identifier) {
        const std::string path = folder_.file(name);
        testing::copyExecutable(DORVAN_TEST_CHILD, path);
        if (signer != nullptr) {
            testing::signFile(*signer, signer->certificatePem(), identifier, path);
        }
        return path;
    }

    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    static ExecutableIdentity identityOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return {status.st_dev, status.st_ino};
    }

    SignatureVerifier verifier() const { return SignatureVerifier(anchor_->certificatePem()); }

    testing::TemporaryDirectory folder_;
    static inline TestIdentity* anchor_ = nullptr;
    static inline TestIdentity* signer_ = nullptr;
    static inline TestIdentity* otherTeam_ = nullptr;
};

TEST_F(SignatureVerifierTest, AdmitsRunningClientsThatMeetTheRequirement) {
    struct Case {
        const char* name;
        const TestIdentity* signer;
        std::string identifier;
        bool admitted;
    };
    // Only the first two cases meet every clause of helperRequirement. The others each drop the
    // signature, change the identifier or sign under another team.
    const Case cases[] = {
        {"client", signer_, clientIdentifier, true},
        {"preview build", signer_, clientIdentifier + ".preview", true},
        {"unsigned", nullptr, clientIdentifier, false},
        {"another identifier", signer_, "com.dorvan.other", false},
        {"another team", otherTeam_, clientIdentifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = makeClient(c.name, c.signer, c.identifier);
        PausedChild child(path);
        ASSERT_TRUE(child.started());
        const std::optional<ExecutableIdentity> identity =
            verifier().verify(helperRequirement, child.peer());
        ASSERT_EQ(identity.has_value(), c.admitted);
        if (identity) {
            // The identity must be the device and inode of the very file that was started. This
            // differs for each case, since makeClient writes a new copy.
            EXPECT_EQ(*identity, identityOf(path));
        }
    }
}

TEST_F(SignatureVerifierTest, RefusesEveryoneWithoutAUsableRequirementOrAnchor) {
    PausedChild child(makeClient("client", signer_, clientIdentifier));
    ASSERT_TRUE(child.started());
    // This baseline shows the child is admissible, so each refusal below comes from the one input
    // it changes: an unbalanced parenthesis, an empty requirement, an empty anchor, or a leaf or
    // an unrelated root used as anchor.
    ASSERT_TRUE(verifier().verify(helperRequirement, child.peer()).has_value());
    EXPECT_FALSE(verifier().verify(helperRequirement + ")", child.peer()).has_value());
    EXPECT_FALSE(verifier().verify("", child.peer()).has_value());
    EXPECT_FALSE(SignatureVerifier("").verify(helperRequirement, child.peer()).has_value());
    EXPECT_FALSE(SignatureVerifier(signer_->certificatePem())
                     .verify(helperRequirement, child.peer())
                     .has_value());
    const TestIdentity stranger = testing::makeRootAuthority("Stranger");
    EXPECT_FALSE(SignatureVerifier(stranger.certificatePem())
                     .verify(helperRequirement, child.peer())
                     .has_value());
}

TEST_F(SignatureVerifierTest, RefusesAPeerWhosePidfdNoLongerNamesIt) {
    PausedChild client(makeClient("client", signer_, clientIdentifier));
    PausedChild other(makeClient("other", signer_, clientIdentifier));
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(other.started());
    // A pid paired with another process's pidfd.
    EXPECT_FALSE(
        verifier().verify(helperRequirement, {client.pid(), nobody, other.pidfd()}).has_value());
    // A pidfd of -1 must also be refused, even though the pid itself is live.
    EXPECT_FALSE(verifier().verify(helperRequirement, {client.pid(), nobody, -1}).has_value());
    // The pinned process has gone; its pidfd stays open.
    const PeerProcess gone = other.peer();
    // stop() kills and reaps the process but leaves its pidfd open, so the saved peer holds a
    // descriptor for a process that no longer exists.
    other.stop();
    EXPECT_FALSE(verifier().verify(helperRequirement, gone).has_value());
}

}  // namespace
}  // namespace dorvan::platform
