// Code signatures for executables on a platform that has none of its own.
//
// A signature is a file stored beside the executable, named after it with the
// suffix ".dorvansig" ("/usr/bin/dorvanctl" -> "/usr/bin/dorvanctl.dorvansig").
// It holds one DER-encoded CMS ContentInfo of type SignedData with:
//  - exactly one signer, whose certificate and every intermediate certificate
//    up to (not necessarily including) the trust anchor are carried in the
//    SignedData's certificate set;
//  - encapsulated content of type id-data: the manifest, exactly three lines,
//    each ended by one "\n", nothing before or after:
//        dorvan-code-signature 1
//        identifier: <signing identifier>
//        sha256: <64 lower-case hexadecimal digits>
//    The identifier is 1 to 255 characters from [A-Za-z0-9._-]; the digest is
//    SHA-256 of the executable file's whole content.
// The team of a signature is the one organizationalUnitName of the signer
// certificate's subject.
//
// Verification trusts exactly one certificate, the build's trust anchor, and
// never the system's trust store; the chain is checked with OpenSSL's standard
// checks (validity times, signatures, CA constraints). A signer certificate
// that is itself a CA, whose key usage lacks digitalSignature or whose
// extended key usage lacks codeSigning is refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dorvan/platform/code_requirement.h"

struct x509_st;

namespace dorvan::platform {

inline constexpr std::string_view signatureFileSuffix = ".dorvansig";
inline constexpr std::size_t maximumSignatureBytes = 256 * 1024;

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, as the manifest writes it.
std::string hexDigest(const Sha256Digest& digest);

// "<executablePath>.dorvansig".
std::string signaturePathFor(std::string_view executablePath);

// SHA-256 of the whole file behind `descriptor`, read from offset 0 whatever
// the descriptor's position; nothing on a read error.
std::optional<Sha256Digest> digestOfFile(int descriptor);

// The content of a signature file: nothing when it is not a regular file, is
// larger than maximumSignatureBytes or cannot be read. Never blocks on a FIFO
// or a device planted at the path.
std::optional<std::vector<std::uint8_t>> readSignatureFile(const std::string& path);

bool isValidSigningIdentifier(std::string_view identifier);

// The signed content.
struct SignedManifest {
    std::string identifier;
    Sha256Digest executableDigest{};
    friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};

std::string formatManifest(const SignedManifest& manifest);
std::optional<SignedManifest> parseManifest(std::string_view text);

// The one certificate that signatures must chain to.
class TrustAnchor {
  public:
    // Exactly one PEM certificate, which must be a CA certificate; nothing
    // otherwise.
    static std::optional<TrustAnchor> fromPem(std::string_view pem);

    x509_st* certificate() const { return certificate_.get(); }

  private:
    struct Release {
        void operator()(x509_st* certificate) const;
    };
    explicit TrustAnchor(std::shared_ptr<x509_st> certificate)
        : certificate_(std::move(certificate)) {}

    std::shared_ptr<x509_st> certificate_;
};

struct VerifiedSignature {
    std::string identifier;
    std::string team;  // the signer certificate's subject OU

    SignatureFacts facts() const { return {true, identifier, team}; }
};

enum class SignatureRefusal {
    unreadableExecutable,
    missingSignature,
    malformedSignature,
    invalidSignature,
    untrustedChain,
    unsuitableSigner,
    malformedContent,
    digestMismatch,
};

// One line, for people: why a signature was refused.
std::string_view describeRefusal(SignatureRefusal refusal);

using SignatureVerdict = std::variant<VerifiedSignature, SignatureRefusal>;

// Verifies `signature` as a signature of an executable whose content has the
// given digest.
SignatureVerdict verifySignature(const TrustAnchor& anchor, const Sha256Digest& executableDigest,
                                 std::span<const std::uint8_t> signature);

// Verifies `signature` against the content of the file behind `executable`.
SignatureVerdict verifyExecutableSignature(const TrustAnchor& anchor, int executable,
                                           std::span<const std::uint8_t> signature);

enum class SigningFailure {
    unreadableKey,
    unreadableChain,
    keyDoesNotMatchCertificate,
    invalidIdentifier,
    unreadableExecutable,
    signingFailed,
};

std::string_view describeSigningFailure(SigningFailure failure);

// Signs the content of the file behind `executable` as `identifier`. The key
// is one unencrypted PEM private key; the chain holds the signer certificate
// first, then its intermediates. Answers the bytes of the signature file.
std::variant<std::vector<std::uint8_t>, SigningFailure> signExecutable(std::string_view keyPem,
                                                                       std::string_view chainPem,
                                                                       std::string_view identifier,
                                                                       int executable);

// What a signature file says, with no trust decision: for people to read.
struct SignatureDescription {
    SignedManifest manifest;
    std::vector<std::string> certificateSubjects;  // RFC 2253 form, in file order
};

std::optional<SignatureDescription> describeSignature(std::span<const std::uint8_t> signature);

}  // namespace dorvan::platform
