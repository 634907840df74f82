/*
 * Makes and checks code signatures kept in a separate file: a DER CMS SignedData whose embedded
 * content is a three-line text manifest naming a signing identifier and the SHA-256 of the
 * executable. signExecutable reads a PEM key and chain, hashes the file, formats the manifest and
 * signs it. verifySignature decodes exactly one object, checks its shape, the CMS signature, the
 * chain to a single TrustAnchor, and the signer certificate with its one OU. It then parses the
 * manifest, compares digests, and reports the first failed step as a SignatureRefusal. fromPem,
 * verifySignature, signExecutable and describeSignature each hold an ErrorQueueScope.
 */
#include "dorvan/platform/code_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

namespace {

// Adapts a free function given as a template argument into a unique_ptr deleter, so each pointer
// alias below names its release call in its type.
template <auto release>
struct Releaser {
    template <typename T>
    void operator()(T* pointer) const {
        release(pointer);
    }
};

// Frees the stack and every certificate in it, for stacks that own their entries.
void freeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
// Frees only the stack. It serves stacks such as the one CMS_get0_signers answers, whose
// certificates stay owned by the CMS object.
void freeCertificateList(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}

using BioPointer = std::unique_ptr<BIO, Releaser<BIO_free>>;
using CmsPointer = std::unique_ptr<CMS_ContentInfo, Releaser<CMS_ContentInfo_free>>;
using CertificatePointer = std::unique_ptr<X509, Releaser<X509_free>>;
using CertificatesPointer = std::unique_ptr<STACK_OF(X509), Releaser<freeCertificates>>;
// A stack whose certificates belong to someone else.
using CertificateListPointer = std::unique_ptr<STACK_OF(X509), Releaser<freeCertificateList>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using StorePointer = std::unique_ptr<X509_STORE, Releaser<X509_STORE_free>>;
using StoreContextPointer = std::unique_ptr<X509_STORE_CTX, Releaser<X509_STORE_CTX_free>>;
using DigestContextPointer = std::unique_ptr<EVP_MD_CTX, Releaser<EVP_MD_CTX_free>>;

// OpenSSL keeps a per-thread error queue; leaving entries in it would make a
// later, unrelated call on this thread look as if it had failed.
class ErrorQueueScope {
  public:
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// A formatted manifest reads "dorvan-code-signature 1\nidentifier: x.tool\nsha256: " followed by
// 64 lowercase hex digits and a final newline.
constexpr std::string_view manifestVersionLine = "dorvan-code-signature 1\n";
constexpr std::string_view identifierPrefix = "identifier: ";
constexpr std::string_view digestPrefix = "sha256: ";
constexpr std::size_t maximumIdentifierLength = 255;
constexpr std::size_t maximumManifestLength = 1024;

BioPointer memoryBio(std::string_view text) {
    // BIO_new_mem_buf takes an int length, so longer text is refused. The BIO reads the caller's
    // bytes in place, so the text must outlive it.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return BioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // An empty or failed BIO gives an empty string.
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(length));
}

// The whole input must be one DER object: trailing bytes are refused, so a
// signature file has exactly one reading.
CmsPointer decodeContentInfo(std::span<const std::uint8_t> signature) {
    if (signature.empty() || signature.size() > maximumSignatureBytes) {
        return nullptr;
    }
    const unsigned char* cursor = signature.data();
    // d2i advances cursor past what it parsed, and comparing cursor with the end is what detects
    // trailing bytes.
    CmsPointer cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
    if (!cms || cursor != signature.data() + signature.size()) {
        return nullptr;
    }
    return cms;
}

// SignedData with id-data content and exactly one signer.
bool hasExpectedShape(CMS_ContentInfo* cms) {
    if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        return false;
    }
    const ASN1_OBJECT* contentType = CMS_get0_eContentType(cms);
    if (contentType == nullptr || OBJ_obj2nid(contentType) != NID_pkcs7_data) {
        return false;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        return false;
    }
    // A detached signature, with no embedded content, is refused because the manifest must travel
    // inside the CMS object.
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    return content != nullptr && *content != nullptr;
}

std::optional<std::string> encapsulatedContent(CMS_ContentInfo* cms) {
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    if (content == nullptr || *content == nullptr) {
        return std::nullopt;
    }
    const int length = ASN1_STRING_length(*content);
    // The manifest is bounded by maximumManifestLength (1024 bytes) before it is copied.
    if (length < 0 || static_cast<std::size_t>(length) > maximumManifestLength) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                       static_cast<std::size_t>(length));
}

bool chainVerifiesToAnchor(const TrustAnchor& anchor, X509* signer, STACK_OF(X509) * untrusted) {
    StorePointer store(X509_STORE_new());
    StoreContextPointer context(X509_STORE_CTX_new());
    // Each call builds a fresh store that holds only the anchor, so no other certificate can
    // complete a chain as trusted.
    if (!store || !context || X509_STORE_add_cert(store.get(), anchor.certificate()) != 1) {
        return false;
    }
    // The anchor is the only trusted certificate, so it may be an
    // intermediate CA of the maker's own hierarchy rather than a root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The untrusted stack supplies intermediates carried in the signature. They can help build the
    // path, but only the anchor can end it.
    if (X509_STORE_CTX_init(context.get(), store.get(), signer, untrusted) != 1) {
        return false;
    }
    // No purpose is set on the context, so the chain is not required to allow S/MIME use.
    return X509_verify_cert(context.get()) == 1;
}

bool isSuitableSigner(X509* signer) {
    // Any nonzero answer means the certificate may act as a CA, so a signer must be an end-entity
    // certificate.
    if (X509_check_ca(signer) != 0) {
        return false;
    }
    const std::uint32_t flags = X509_get_extension_flags(signer);
    if ((flags & EXFLAG_INVALID) != 0) {
        return false;
    }
    // Key usage and extended key usage are checked only when present. If present, they must allow
    // digital signature and code signing; a certificate with neither extension passes.
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
        return false;
    }
    return (flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN);
}

// The one organizationalUnitName of the subject; nothing when there is none,
// more than one, or one that is empty or holds an ASCII control character (a
// team is compared as text and printed for people).
std::optional<std::string> organizationalUnit(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second lookup starts after the first match, so finding anything there means the subject
    // has two OU entries.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0) {
        return std::nullopt;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    // ASN1_STRING_to_UTF8 answers a negative length on failure, and an empty OU is refused along
    // with it.
    if (length <= 0) {
        OPENSSL_free(utf8);
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
    }
    return text;
}

std::string subjectText(X509* certificate) {
    // Gives the subject in RFC 2253 form, or an empty string when printing fails.
    BioPointer bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
        return {};
    }
    return bioText(bio.get());
}

// Only lowercase digits are accepted, the same set hexDigest writes, so each digest has one
// textual form in a manifest.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::optional<Sha256Digest> parseDigest(std::string_view hex) {
    Sha256Digest digest{};
    if (hex.size() != digest.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

}  // namespace

std::string hexDigest(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // The high nibble comes first: byte 167 (0xa7) writes 'a' then '7'.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

namespace {

// Takes "<prefix><value>\n" from the front of `text`.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view prefix) {
    // With prefix "identifier: " and text "identifier: x.tool\nsha256: <hex>\n", the answer is
    // "x.tool" and text is left at "sha256: <hex>\n". The value may be empty, so callers check it.
    if (text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::size_t end = text.find('\n', prefix.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view value = text.substr(prefix.size(), end - prefix.size());
    text.remove_prefix(end + 1);
    return value;
}

// The private key, never prompting: an encrypted key is refused rather than
// asking a terminal for its passphrase.
int refusePassphrase(char*, int, int, void*) {
    return -1;
}

KeyPointer readPrivateKey(std::string_view pem) {
    BioPointer bio = memoryBio(pem);
    if (!bio) {
        return nullptr;
    }
    return KeyPointer(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
}

CertificatesPointer readCertificates(std::string_view pem) {
    BioPointer bio = memoryBio(pem);
    CertificatesPointer certificates(sk_X509_new_null());
    if (!bio || !certificates) {
        return nullptr;
    }
    // Reading stops at the first call that finds no further certificate. Each pushed certificate
    // becomes owned by the stack.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (sk_X509_push(certificates.get(), certificate) <= 0) {
            X509_free(certificate);
            return nullptr;
        }
    }
    // Reading stops with "no start line" at the end of the text; anything
    // else is a damaged certificate.
    const unsigned long error = ERR_peek_last_error();
    // Empty text also ends with no start line, so it answers an empty stack, and callers check the
    // count.
    if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE) {
        return nullptr;
    }
    // Clears the expected end-of-input error so it is not taken for a failure later.
    ERR_clear_error();
    return certificates;
}

std::optional<std::vector<std::uint8_t>> encodeContentInfo(CMS_ContentInfo* cms) {
    // Encoding takes two passes. The first, with a null output, only measures; the second writes
    // into a buffer of exactly that size and must write the same count.
    const int length = i2d_CMS_ContentInfo(cms, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    unsigned char* cursor = bytes.data();
    if (i2d_CMS_ContentInfo(cms, &cursor) != length) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string signaturePathFor(std::string_view executablePath) {
    std::string path(executablePath);
    path += signatureFileSuffix;
    return path;
}

std::optional<Sha256Digest> digestOfFile(int descriptor) {
    DigestContextPointer context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<unsigned char, 64 * 1024> buffer;
    off_t offset = 0;
    for (;;) {
        // pread at an explicit offset hashes the file from its start and leaves the descriptor's
        // file position as it was.
        const ssize_t count = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        // An interrupted read retries at the same offset, and a short read advances offset by only
        // what it read.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
            return std::nullopt;
        }
        offset += count;
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    // The reported length must equal the array's size, so a digest of another size cannot pass.
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::optional<std::vector<std::uint8_t>> readSignatureFile(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO, and O_NOCTTY keeps it from taking a
    // controlling terminal. fstat then refuses anything that is not a regular file.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < 0 || static_cast<std::size_t>(status.st_size) > maximumSignatureBytes) {
        return std::nullopt;
    }
    // One byte more than allowed, so a file that grew since fstat is noticed.
    std::vector<std::uint8_t> bytes(maximumSignatureBytes + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // Reading more than maximumSignatureBytes means the file grew after fstat, and such a file is
    // refused rather than truncated.
    if (filled > maximumSignatureBytes) {
        return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

bool isValidSigningIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > maximumIdentifierLength) {
        return false;
    }
    // A newline is outside this set, so a valid identifier cannot break the manifest's line
    // structure.
    for (const char c : identifier) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string formatManifest(const SignedManifest& manifest) {
    // Writes exactly the text parseManifest accepts, so parseManifest(formatManifest(m)) gives m
    // back for any valid identifier.
    std::string text(manifestVersionLine);
    text += identifierPrefix;
    text += manifest.identifier;
    text += '\n';
    text += digestPrefix;
    text += hexDigest(manifest.executableDigest);
    text += '\n';
    return text;
}

std::optional<SignedManifest> parseManifest(std::string_view text) {
    if (text.size() > maximumManifestLength || !text.starts_with(manifestVersionLine)) {
        return std::nullopt;
    }
    text.remove_prefix(manifestVersionLine.size());
    const std::optional<std::string_view> identifier = takeLine(text, identifierPrefix);
    if (!identifier || !isValidSigningIdentifier(*identifier)) {
        return std::nullopt;
    }
    const std::optional<std::string_view> digestHex = takeLine(text, digestPrefix);
    // Nothing may follow the digest line, so a manifest is exactly three lines.
    if (!digestHex || !text.empty()) {
        return std::nullopt;
    }
    const std::optional<Sha256Digest> digest = parseDigest(*digestHex);
    if (!digest) {
        return std::nullopt;
    }
    return SignedManifest{std::string(*identifier), *digest};
}

void TrustAnchor::Release::operator()(x509_st* certificate) const {
    X509_free(certificate);
}

std::optional<TrustAnchor> TrustAnchor::fromPem(std::string_view pem) {
    ErrorQueueScope errors;
    CertificatesPointer certificates = readCertificates(pem);
    if (!certificates || sk_X509_num(certificates.get()) != 1) {
        return std::nullopt;
    }
    X509* certificate = sk_X509_value(certificates.get(), 0);
    // The anchor must be a CA certificate. The stack frees its own reference when it goes out of
    // scope, so the extra reference taken by X509_up_ref is the one the shared_ptr releases
    // through Release.
    if (X509_check_ca(certificate) == 0 || X509_up_ref(certificate) != 1) {
        return std::nullopt;
    }
    return TrustAnchor(std::shared_ptr<x509_st>(certificate, Release{}));
}

std::string_view describeRefusal(SignatureRefusal refusal) {
    switch (refusal) {
        case SignatureRefusal::unreadableExecutable:
            return "the executable cannot be read";
        case SignatureRefusal::missingSignature:
            return "the executable has no readable signature file";
        case SignatureRefusal::malformedSignature:
            return "the signature file is not a single-signer CMS SignedData";
        case SignatureRefusal::invalidSignature:
            return "the CMS signature does not verify";
        case SignatureRefusal::untrustedChain:
            return "the signer's certificate does not chain to the trust anchor";
        case SignatureRefusal::unsuitableSigner:
            return "the signer's certificate is not a code-signing certificate with one subject OU";
        case SignatureRefusal::malformedContent:
            return "the signed content is not a valid manifest";
        case SignatureRefusal::digestMismatch:
            return "the executable does not match the signed digest";
    }
    // Reached only for a value outside the enumeration.
    return "refused";
}

SignatureVerdict verifySignature(const TrustAnchor& anchor, const Sha256Digest& executableDigest,
                                 std::span<const std::uint8_t> signature) {
    ErrorQueueScope errors;
    CmsPointer cms = decodeContentInfo(signature);
    if (!cms || !hasExpectedShape(cms.get())) {
        return SignatureRefusal::malformedSignature;
    }
    // The CMS signature alone (signer found among the carried certificates,
    // signed attributes, content digest); the chain is judged below against
    // the anchor with no S/MIME purpose imposed.
    BioPointer content(BIO_new(BIO_s_mem()));
    // CMS_BINARY checks the content bytes as they are, matching how signExecutable signs.
    // CMS_NO_SIGNER_CERT_VERIFY leaves the chain to chainVerifiesToAnchor, since no store is
    // passed here.
    if (!content || CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        return SignatureRefusal::invalidSignature;
    }
    // CMS_get0_signers answers the signer certificates found during CMS_verify, so it must come
    // after that call.
    CertificateListPointer signers(CMS_get0_signers(cms.get()));
    CertificatesPointer carried(CMS_get1_certs(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return SignatureRefusal::invalidSignature;
    }
    X509* signer = sk_X509_value(signers.get(), 0);
    // The chain is judged before the signer's own fields. A certificate from outside the anchor's
    // hierarchy is therefore reported as untrustedChain even when it is also unsuitable.
    if (!chainVerifiesToAnchor(anchor, signer, carried.get())) {
        return SignatureRefusal::untrustedChain;
    }
    std::optional<std::string> team = organizationalUnit(signer);
    // Two cases both map to unsuitableSigner: a signer that is a CA or lacks the right usages, and
    // one without a single readable OU.
    if (!isSuitableSigner(signer) || !team) {
        return SignatureRefusal::unsuitableSigner;
    }
    const std::optional<std::string> text = encapsulatedContent(cms.get());
    const std::optional<SignedManifest> manifest =
        text ? parseManifest(*text) : std::optional<SignedManifest>();
    if (!manifest) {
        return SignatureRefusal::malformedContent;
    }
    // Only here is the manifest tied to this executable; a valid signature made for another file
    // ends as digestMismatch.
    if (manifest->executableDigest != executableDigest) {
        return SignatureRefusal::digestMismatch;
    }
    // The identifier comes from the signed manifest and the team from the signer's OU, and both
    // are returned only after every check has passed.
    return VerifiedSignature{manifest->identifier, std::move(*team)};
}

SignatureVerdict verifyExecutableSignature(const TrustAnchor& anchor, int executable,
                                           std::span<const std::uint8_t> signature) {
    // A file that cannot be read is refused before the signature bytes are looked at.
    const std::optional<Sha256Digest> digest = digestOfFile(executable);
    if (!digest) {
        return SignatureRefusal::unreadableExecutable;
    }
    return verifySignature(anchor, *digest, signature);
}

std::string_view describeSigningFailure(SigningFailure failure) {
    switch (failure) {
        case SigningFailure::unreadableKey:
            return "the key is not one unencrypted PEM private key";
        case SigningFailure::unreadableChain:
            return "the chain is not a list of PEM certificates";
        case SigningFailure::keyDoesNotMatchCertificate:
            return "the key does not belong to the chain's first certificate";
        case SigningFailure::invalidIdentifier:
            return "the identifier must be 1 to 255 characters from A-Z a-z 0-9 . _ -";
        case SigningFailure::unreadableExecutable:
            return "the executable cannot be read";
        case SigningFailure::signingFailed:
            return "OpenSSL could not make the signature";
    }
    return "signing failed";
}

std::variant<std::vector<std::uint8_t>, SigningFailure> signExecutable(std::string_view keyPem,
                                                                       std::string_view chainPem,
                                                                       std::string_view identifier,
                                                                       int executable) {
    ErrorQueueScope errors;
    // The identifier is checked before any key or file is read, so a bad identifier is reported
    // whatever else is wrong.
    if (!isValidSigningIdentifier(identifier)) {
        return SigningFailure::invalidIdentifier;
    }
    KeyPointer key = readPrivateKey(keyPem);
    if (!key) {
        return SigningFailure::unreadableKey;
    }
    CertificatesPointer chain = readCertificates(chainPem);
    // Empty chain text gives an empty stack, which is refused here. The first certificate must be
    // the signer's.
    if (!chain || sk_X509_num(chain.get()) < 1) {
        return SigningFailure::unreadableChain;
    }
    // Shifting removes the signer from the stack, so chain keeps only the remaining certificates
    // for CMS_sign to add as extra certificates. The signer is owned separately.
    CertificatePointer signer(sk_X509_shift(chain.get()));
    if (X509_check_private_key(signer.get(), key.get()) != 1) {
        return SigningFailure::keyDoesNotMatchCertificate;
    }
    const std::optional<Sha256Digest> digest = digestOfFile(executable);
    if (!digest) {
        return SigningFailure::unreadableExecutable;
    }
    const std::string manifest = formatManifest({std::string(identifier), *digest});
    BioPointer content = memoryBio(manifest);
    if (!content) {
        return SigningFailure::signingFailed;
    }
    // Without CMS_DETACHED the manifest is embedded, as hasExpectedShape requires. CMS_NOSMIMECAP
    // leaves out the S/MIME capabilities attribute.
    CmsPointer cms(
        CMS_sign(signer.get(), key.get(), chain.get(), content.get(), CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) {
        return SigningFailure::signingFailed;
    }
    std::optional<std::vector<std::uint8_t>> bytes = encodeContentInfo(cms.get());
    if (!bytes) {
        return SigningFailure::signingFailed;
    }
    return std::move(*bytes);
}

std::optional<SignatureDescription> describeSignature(std::span<const std::uint8_t> signature) {
    // Nothing here verifies the signature or the chain; the manifest and subjects are reported as
    // the file states them.
    ErrorQueueScope errors;
    CmsPointer cms = decodeContentInfo(signature);
    if (!cms || !hasExpectedShape(cms.get())) {
        return std::nullopt;
    }
    const std::optional<std::string> text = encapsulatedContent(cms.get());
    std::optional<SignedManifest> manifest =
        text ? parseManifest(*text) : std::optional<SignedManifest>();
    if (!manifest) {
        return std::nullopt;
    }
    SignatureDescription description{std::move(*manifest), {}};
    CertificatesPointer certificates(CMS_get1_certs(cms.get()));
    // Lists the subjects of all carried certificates in stored order; a signature with no
    // certificates yields an empty list.
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        description.certificateSubjects.push_back(
            subjectText(sk_X509_value(certificates.get(), i)));
    }
    return description;
}

}  // namespace dorvan::platform
