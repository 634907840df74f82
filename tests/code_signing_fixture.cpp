/*
 * Builds a disposable PKI with OpenSSL, plus the file steps the signing tests need.
 * makeCertificate gives a fresh P-256 key a version 3 certificate with a random serial, validity
 * relative to now, subject, issuer and extensions. It signs with the issuer's key, or the key
 * itself for a root. signFile passes the signer's PEM key and a chain to platform::signExecutable
 * and writes the bytes at signaturePathFor(executable). Every failure goes through require, which
 * throws a runtime_error prefixed "test PKI: ".
 */
#include "code_signing_fixture.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <variant>

#include "dorvan/platform/code_signature.h"

namespace dorvan::testing {

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

// EVP_EC_gen returns a key the caller owns; KeyRelease frees it when the last shared_ptr copy
// goes.
std::shared_ptr<EVP_PKEY> makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    require(key != nullptr, "EC key generation");
    return std::shared_ptr<EVP_PKEY>(key, KeyRelease{});
}

// BIO_get_mem_data lends the buffer and its length without copying. The text is not
// NUL-terminated, so the length is used, and the copy must be made before the caller frees the
// BIO.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Naming issuer and subject lets "hash" be computed from the subject's public key and "keyid"
    // from the issuer's key identifier, so the key must be set on the certificate before this is
    // called.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr, "extension");
    require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

void addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
    // Length -1 means the value's strlen; location -1 appends after existing entries.
    require(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0) == 1,
            "name entry");
}

// Issues a certificate for `key`; `issuer` null means self-signed.
std::shared_ptr<X509> makeCertificate(const std::shared_ptr<EVP_PKEY>& key,
                                      const TestIdentity* issuer,
                                      const CertificateOptions& options) {
    std::shared_ptr<X509> certificate(X509_new(), CertificateRelease{});
    X509* raw = certificate.get();
    require(raw != nullptr && X509_set_version(raw, X509_VERSION_3) == 1, "certificate");
    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial positive and its DER encoding at 16 octets, with no
    // leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    require(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw)),
            "serial number");
    BN_free(number);
    // Offsets from now: the defaults give a certificate valid from one hour ago until one day
    // ahead, and makeRootAuthority extends a root to ten days.
    require(X509_gmtime_adj(X509_getm_notBefore(raw), options.validFromSeconds) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(raw), options.validUntilSeconds) != nullptr,
            "validity");
    X509_NAME* subject = X509_get_subject_name(raw);
    addNameEntry(subject, "O", "Dorvan Tests");
    if (!options.organizationalUnit.empty()) {
        addNameEntry(subject, "OU", options.organizationalUnit);
    }
    addNameEntry(subject, "CN", options.commonName);
    // A root is its own issuer, so its issuer name is its own subject, which must already be
    // filled in above.
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : raw;
    require(X509_set_issuer_name(raw, X509_get_subject_name(issuerCertificate)) == 1 &&
                X509_set_pubkey(raw, key.get()) == 1,
            "issuer and key");
    addExtension(raw, issuerCertificate, NID_subject_key_identifier, "hash");
    // A CA may only sign certificates and revocation lists. A leaf may only make digital
    // signatures, and gets the extended key usage (codeSigning by default) unless it is empty.
    if (options.certificateAuthority) {
        addExtension(raw, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(raw, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(raw, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(raw, issuerCertificate, NID_key_usage, "critical,digitalSignature");
        if (!options.extendedKeyUsage.empty()) {
            addExtension(raw, issuerCertificate, NID_ext_key_usage, options.extendedKeyUsage);
        }
    }
    // A self-signed root carries no authority key identifier.
    if (issuer != nullptr) {
        addExtension(raw, issuerCertificate, NID_authority_key_identifier, "keyid");
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : key.get();
    require(X509_sign(raw, signingKey, EVP_sha256()) > 0, "signing");
    return certificate;
}

}  // namespace

std::string TestIdentity::keyPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
    return bioText(bio.get());
}

std::string TestIdentity::certificatePem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    require(PEM_write_bio_X509(bio.get(), certificate.get()) == 1, "certificate PEM");
    return bioText(bio.get());
}

TestIdentity makeRootAuthority(const std::string& commonName) {
    CertificateOptions options;
    options.commonName = commonName;
    options.certificateAuthority = true;
    options.validUntilSeconds = 10 * 86400;
    TestIdentity authority;
    authority.key = makeKey();
    authority.certificate = makeCertificate(authority.key, nullptr, options);
    return authority;
}

TestIdentity issueCertificate(const TestIdentity& issuer, const CertificateOptions& options) {
    TestIdentity identity;
    identity.key = makeKey();
    identity.certificate = makeCertificate(identity.key, &issuer, options);
    return identity;
}

std::string chainPem(const std::vector<const TestIdentity*>& certificates) {
    std::string text;
    for (const TestIdentity* certificate : certificates) {
        text += certificate->certificatePem();
    }
    return text;
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = "/tmp/dorvan-codesign-test.XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700; 0755 lets the
    // unprivileged child reach the copies inside.
    require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    path_ = pattern;
    require(::chmod(path_.c_str(), 0755) == 0, "temporary folder mode");
}

TemporaryDirectory::~TemporaryDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void copyExecutable(const std::string& from, const std::string& to) {
    require(std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing),
            "copy");
    require(::chmod(to.c_str(), 0755) == 0, "executable mode");
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "write");
}

void appendByte(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // One zero byte at the end changes content and size, enough to break a signature over the
    // earlier bytes.
    out.put('\0');
    require(out.good(), "append");
}

void signFile(const TestIdentity& signer, const std::string& chain, const std::string& identifier,
              const std::string& executable) {
    const int descriptor = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    require(descriptor >= 0, "open executable");
    auto signature = platform::signExecutable(signer.keyPem(), chain, identifier, descriptor);
    ::close(descriptor);
    // The descriptor is already closed; a result holding anything but signature bytes counts as
    // failure.
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&signature);
    require(bytes != nullptr, "sign");
    writeFile(platform::signaturePathFor(executable), *bytes);
}

}  // namespace dorvan::testing
