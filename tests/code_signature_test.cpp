/*
 * Tests detached code signatures on executables against one trust anchor. A signature file at
 * signaturePathFor(executable) holds a certificate chain and a manifest of identifier and SHA-256
 * digest. Verification returns either VerifiedSignature or a SignatureRefusal naming the failed
 * check: chain trust, signer suitability or digest. A certificate hierarchy built once per suite
 * supplies every signer. Each case copies a fresh executable into a temporary folder, signs it
 * with the fixture helpers and verifies it by descriptor. Further tests cover damaged signature
 * bytes, the signature file's type and size, refused signing input, the exact manifest text and
 * what counts as an anchor.
 */
#include "dorvan/platform/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>

#include "code_signing_fixture.h"
#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {
namespace {

using testing::CertificateOptions;
using testing::TestIdentity;

// The helper's requirement is assembled from these constants, so admission results follow the
// identifier and team used to issue the signers.
const std::string clientIdentifier = "com.dorvan.desktop";
const std::string team = "DORVANTEAM";
const std::string helperRequirement =
    "anchor apple generic and (identifier \"" + clientIdentifier + "\" or identifier \"" +
    clientIdentifier + ".preview\") and certificate leaf[subject.OU] = \"" + team + "\"";

// One hierarchy for the whole suite: key generation is the slow part.
struct Hierarchy {
    TestIdentity anchor = testing::makeRootAuthority("Test Anchor");
    TestIdentity otherAnchor = testing::makeRootAuthority("Other Anchor");
    // The intermediate is itself a certificate authority with no team; signers below it only
    // verify when it is carried in the chain.
    TestIdentity intermediate = issue(anchor, {"Test Intermediate", "", true});
    TestIdentity signer = issue(anchor, {"Client Signer", team});
    TestIdentity otherTeamSigner = issue(anchor, {"Other Team Signer", "OTHERTEAM1"});
    TestIdentity foreignSigner = issue(otherAnchor, {"Foreign Signer", team});
    TestIdentity intermediateSigner = issue(intermediate, {"Intermediate Signer", team});
    // Both offsets are negative, so the whole validity window lies in the past and the chain is
    // refused as untrusted.
    TestIdentity expiredSigner =
        issue(anchor, {"Expired Signer", team, false, "codeSigning", -7200, -3600});
    TestIdentity serverSigner = issue(anchor, {"Server Signer", team, false, "serverAuth"});
    TestIdentity teamlessSigner = issue(anchor, {"Teamless Signer", ""});
    // A team containing a newline is issued here but refused at verification as an unsuitable
    // signer.
    TestIdentity controlTeamSigner = issue(anchor, {"Control Team Signer", "TEAM\n1"});
    TestIdentity authoritySigner = issue(anchor, {"Authority Signer", team, true});

    // Static so member initialisers can call it. Members are initialised in declaration order, so
    // each issuer must stay declared above every identity it issues.
    static TestIdentity issue(const TestIdentity& issuer, CertificateOptions options) {
        return testing::issueCertificate(issuer, options);
    }
};

class CodeSignatureTest : public ::testing::Test {
  protected:
    // Built once before the first test and freed after the last; tests reach it only through
    // pki().
    static void SetUpTestSuite() { hierarchy_ = new Hierarchy(); }
    static void TearDownTestSuite() {
        delete hierarchy_;
        hierarchy_ = nullptr;
    }

    // Fresh copies per test. The /bin/true copy has different bytes, so its signature carries
    // another digest.
    void SetUp() override {
        testing::copyExecutable(DORVAN_TEST_CHILD, executable_);
        testing::copyExecutable("/bin/true", otherExecutable_);
    }

    static const Hierarchy& pki() { return *hierarchy_; }

    // Parses the anchor from PEM on each call. EXPECT rather than ASSERT because fatal assertions
    // need a void function.
    TrustAnchor anchor() const {
        std::optional<TrustAnchor> anchor = TrustAnchor::fromPem(pki().anchor.certificatePem());
        EXPECT_TRUE(anchor.has_value());
        return *anchor;
    }

    // An absent or unreadable signature file is reported here as missingSignature, before
    // verifyExecutableSignature is reached.
    SignatureVerdict verifyFile(const std::string& path) const {
        const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(file.valid());
        const auto signature = readSignatureFile(signaturePathFor(path));
        if (!signature) {
            return SignatureRefusal::missingSignature;
        }
        return verifyExecutableSignature(anchor(), file.get(), *signature);
    }

    // Declared before the two paths so the folder exists when their initialisers call file().
    testing::TemporaryDirectory folder_;
    std::string executable_ = folder_.file("client");
    std::string otherExecutable_ = folder_.file("other");

  private:
    static inline Hierarchy* hierarchy_ = nullptr;
};

enum class Tampering { none, unsigned_, signedOtherExecutable, changedAfterSigning };

// One row per signing scenario: who signs, which extra certificates follow the signer in the
// chain, the signed identifier, how the files are then altered, and the expected result.
struct SigningCase {
    const char* name;
    const TestIdentity* signer;
    std::vector<const TestIdentity*> extraChain;
    std::string identifier;
    Tampering tampering;
    std::optional<SignatureRefusal> refusal;  // nothing: verifies
    bool admitted;                            // by the helper's requirement
};

TEST_F(CodeSignatureTest, OnlyTheClientSignedUnderTheAnchorIsAdmitted) {
    const Hierarchy& p = pki();
    const std::string preview = clientIdentifier + ".preview";
    const SigningCase cases[] = {
        {"client", &p.signer, {}, clientIdentifier, Tampering::none, {}, true},
        {"preview build", &p.signer, {}, preview, Tampering::none, {}, true},
        {"through an intermediate",
         &p.intermediateSigner,
         {&p.intermediate},
         clientIdentifier,
         Tampering::none,
         {},
         true},
        {"chain carrying the anchor too",
         &p.signer,
         {&p.anchor},
         clientIdentifier,
         Tampering::none,
         {},
         true},
        {"another identifier", &p.signer, {}, "com.dorvan.other", Tampering::none, {}, false},
        {"another team", &p.otherTeamSigner, {}, clientIdentifier, Tampering::none, {}, false},
        {"unsigned",
         &p.signer,
         {},
         clientIdentifier,
         Tampering::unsigned_,
         SignatureRefusal::missingSignature,
         false},
        {"chain to another anchor",
         &p.foreignSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::untrustedChain,
         false},
        {"foreign chain carrying its own root",
         &p.foreignSigner,
         {&p.otherAnchor},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::untrustedChain,
         false},
        {"intermediate missing from the chain",
         &p.intermediateSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::untrustedChain,
         false},
        {"expired signer",
         &p.expiredSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::untrustedChain,
         false},
        {"signer not for code signing",
         &p.serverSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::unsuitableSigner,
         false},
        {"signer without a team",
         &p.teamlessSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::unsuitableSigner,
         false},
        {"team with a control character",
         &p.controlTeamSigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::unsuitableSigner,
         false},
        {"signer that is a CA",
         &p.authoritySigner,
         {},
         clientIdentifier,
         Tampering::none,
         SignatureRefusal::unsuitableSigner,
         false},
        {"signature made for another executable",
         &p.signer,
         {},
         clientIdentifier,
         Tampering::signedOtherExecutable,
         SignatureRefusal::digestMismatch,
         false},
        {"executable changed after signing",
         &p.signer,
         {},
         clientIdentifier,
         Tampering::changedAfterSigning,
         SignatureRefusal::digestMismatch,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores the executable and removes any earlier signature file. Otherwise an
        // appended byte or a leftover signature from one case would leak into the next.
        testing::copyExecutable(DORVAN_TEST_CHILD, executable_);
        ::unlink(signaturePathFor(executable_).c_str());
        // The chain is written signer first, then the extra certificates in order.
        std::vector<const TestIdentity*> chain{c.signer};
        chain.insert(chain.end(), c.extraChain.begin(), c.extraChain.end());
        const std::string chainText = testing::chainPem(chain);
        // The other executable is signed with a valid chain and its signature is moved beside the
        // client, so only the digest is wrong.
        if (c.tampering == Tampering::signedOtherExecutable) {
            testing::signFile(*c.signer, chainText, c.identifier, otherExecutable_);
            ASSERT_EQ(::rename(signaturePathFor(otherExecutable_).c_str(),
                               signaturePathFor(executable_).c_str()),
                      0);
        } else if (c.tampering != Tampering::unsigned_) {
            testing::signFile(*c.signer, chainText, c.identifier, executable_);
        }
        // One byte appended after signing changes the file's digest.
        if (c.tampering == Tampering::changedAfterSigning) {
            testing::appendByte(executable_);
        }
        const SignatureVerdict verdict = verifyFile(executable_);
        // When a refusal is expected the verdict must be exactly that refusal, and admission is
        // not checked.
        if (c.refusal) {
            const auto* refusal = std::get_if<SignatureRefusal>(&verdict);
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(*refusal, *c.refusal);
            continue;
        }
        const auto* verified = std::get_if<VerifiedSignature>(&verdict);
        ASSERT_NE(verified, nullptr) << describeRefusal(std::get<SignatureRefusal>(verdict));
        EXPECT_EQ(verified->identifier, c.identifier);
        // "another identifier" and "another team" verify successfully; only the helper's
        // requirement refuses them.
        EXPECT_EQ(requirementIsSatisfied(helperRequirement, verified->facts()), c.admitted);
    }
}

TEST_F(CodeSignatureTest, DamagedSignatureFilesAreRefused) {
    testing::signFile(pki().signer, pki().signer.certificatePem(), clientIdentifier, executable_);
    const auto good = readSignatureFile(signaturePathFor(executable_));
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(std::holds_alternative<VerifiedSignature>(verifyFile(executable_)));

    // Starting from a signature shown to verify, each variant differs from it in one way: an extra
    // trailing byte, the last byte cut off or one flipped bit.
    std::vector<std::uint8_t> trailing = *good;
    trailing.push_back(0);
    std::vector<std::uint8_t> truncated(good->begin(), good->end() - 1);
    // A flipped bit inside the signature value at the end of the structure.
    std::vector<std::uint8_t> flipped = *good;
    flipped[flipped.size() - 5] ^= 0x01;
    // Five damaged forms in all: empty, a two-byte stub, and the three variants above.
    const std::vector<std::uint8_t> damaged[] = {{}, {0x30, 0x00}, trailing, truncated, flipped};
    // The digest comes from the real executable and goes straight to verifySignature, so only the
    // signature bytes differ between runs.
    const Sha256Digest digest = [&] {
        const UniqueFd file(::open(executable_.c_str(), O_RDONLY | O_CLOEXEC));
        return *digestOfFile(file.get());
    }();
    for (const auto& bytes : damaged) {
        const SignatureVerdict verdict = verifySignature(anchor(), digest, bytes);
        EXPECT_TRUE(std::holds_alternative<SignatureRefusal>(verdict)) << bytes.size();
    }
}

TEST_F(CodeSignatureTest, SignatureFileMustBeASmallRegularFile) {
    const std::string path = signaturePathFor(executable_);
    // Opening a FIFO for reading waits for a writer, so the test would hang if readSignatureFile
    // opened it without guarding.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(readSignatureFile(path).has_value());  // and did not block
    ::unlink(path.c_str());
    // One byte over maximumSignatureBytes is refused, as is an absent file.
    testing::writeFile(path, std::vector<std::uint8_t>(maximumSignatureBytes + 1, 0x30));
    EXPECT_FALSE(readSignatureFile(path).has_value());
    EXPECT_FALSE(readSignatureFile(folder_.file("absent")).has_value());
}

TEST_F(CodeSignatureTest, SigningRefusesBadMaterial) {
    const Hierarchy& p = pki();
    const UniqueFd file(::open(executable_.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string key = p.signer.keyPem();
    const std::string chain = p.signer.certificatePem();
    struct Case {
        std::string key, chain, identifier;
        SigningFailure failure;
    };
    // Covers a key that is not PEM, an empty chain, and a chain whose second certificate is
    // garbage, which spoils the whole chain. Also a key from another signer, and identifiers that
    // are empty, contain a space, are 256 bytes long, or contain a newline that could add a line
    // to the line-based manifest.
    const Case cases[] = {
        {"not a key", chain, clientIdentifier, SigningFailure::unreadableKey},
        {key, "", clientIdentifier, SigningFailure::unreadableChain},
        {key, chain + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         clientIdentifier, SigningFailure::unreadableChain},
        {p.otherTeamSigner.keyPem(), chain, clientIdentifier,
         SigningFailure::keyDoesNotMatchCertificate},
        {key, chain, "", SigningFailure::invalidIdentifier},
        {key, chain, "com.dorvan desktop", SigningFailure::invalidIdentifier},
        {key, chain, "com.dorvan.desktop\nsha256: 00", SigningFailure::invalidIdentifier},
        {key, chain, std::string(256, 'a'), SigningFailure::invalidIdentifier},
    };
    for (const auto& c : cases) {
        const auto result = signExecutable(c.key, c.chain, c.identifier, file.get());
        const auto* failure = std::get_if<SigningFailure>(&result);
        ASSERT_NE(failure, nullptr) << c.identifier;
        EXPECT_EQ(*failure, c.failure) << c.identifier;
    }
}

TEST(ManifestTest, OnlyTheExactFormParses) {
    SignedManifest manifest{"com.dorvan.desktop", {}};
    // A fixed pattern, with values past 255 reduced by the cast, so the round trip compares real
    // digest content.
    for (std::size_t i = 0; i < manifest.executableDigest.size(); ++i) {
        manifest.executableDigest[i] = static_cast<std::uint8_t>(i * 7 + 0xa0);
    }
    const std::string text = formatManifest(manifest);
    EXPECT_EQ(parseManifest(text), manifest);
    const std::string hex = hexDigest(manifest.executableDigest);
    // The exact form is a version line, an identifier line and a lowercase hex sha256 line, each
    // ending in one newline.
    EXPECT_EQ(text,
              "dorvan-code-signature 1\nidentifier: com.dorvan.desktop\nsha256: " + hex + "\n");
    std::string upper = hex;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string id = "identifier: com.dorvan.desktop\n";
    const std::string version = "dorvan-code-signature 1\n";
    // Covers a missing final newline, an extra blank line, an extra field, another version, fields
    // out of order, uppercase hex, a short or long digest, CRLF, a doubled space, an empty
    // identifier and a slash in the identifier.
    const std::string malformed[] = {
        "",
        text.substr(0, text.size() - 1),
        text + "\n",
        text + "extra: 1\n",
        "dorvan-code-signature 2\n" + id + "sha256: " + hex + "\n",
        version + "sha256: " + hex + "\n" + id,
        version + id + "sha256: " + upper + "\n",
        version + id + "sha256: " + hex.substr(2) + "\n",
        version + id + "sha256: " + hex + "00\n",
        version + "identifier: com.dorvan.desktop\r\nsha256: " + hex + "\n",
        version + "identifier:  com.dorvan.desktop\nsha256: " + hex + "\n",
        version + "identifier: \nsha256: " + hex + "\n",
        version + "identifier: com/dorvan\nsha256: " + hex + "\n",
    };
    for (const std::string& bad : malformed) {
        EXPECT_FALSE(parseManifest(bad).has_value()) << bad;
    }
}

// Only a single CA certificate is accepted; a leaf, two concatenated copies, empty text and a
// private key are all refused.
TEST(TrustAnchorTest, OnlyOneCertificateAuthorityIsAnAnchor) {
    const TestIdentity authority = testing::makeRootAuthority("Anchor");
    const TestIdentity leaf = testing::issueCertificate(authority, {"Leaf", "TEAM"});
    EXPECT_TRUE(TrustAnchor::fromPem(authority.certificatePem()).has_value());
    EXPECT_FALSE(TrustAnchor::fromPem(leaf.certificatePem()).has_value());
    EXPECT_FALSE(
        TrustAnchor::fromPem(authority.certificatePem() + authority.certificatePem()).has_value());
    EXPECT_FALSE(TrustAnchor::fromPem("").has_value());
    EXPECT_FALSE(TrustAnchor::fromPem(authority.keyPem()).has_value());
}

}  // namespace
}  // namespace dorvan::platform
