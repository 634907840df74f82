// What the code-signature tests share: certificate authorities, signing
// certificates and keys made by the tests themselves with OpenSSL, in memory
// (no private key is ever committed), and a private temporary folder for the
// executables they sign.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dorvan::testing {

struct KeyRelease {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateRelease {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// A key and the certificate issued for it.
struct TestIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;

    std::string keyPem() const;
    std::string certificatePem() const;
};

struct CertificateOptions {
    std::string commonName = "Test Signer";
    std::string organizationalUnit;                // omitted when empty
    bool certificateAuthority = false;             // CA:TRUE with keyCertSign
    std::string extendedKeyUsage = "codeSigning";  // omitted when empty
    long validFromSeconds = -3600;                 // relative to now
    long validUntilSeconds = 86400;                // relative to now
};

// A self-signed root CA.
TestIdentity makeRootAuthority(const std::string& commonName);

// A certificate issued by `issuer`.
TestIdentity issueCertificate(const TestIdentity& issuer, const CertificateOptions& options);

// The PEM texts of several certificates, in order: a signing chain.
std::string chainPem(const std::vector<const TestIdentity*>& certificates);

// A fresh folder under /tmp, searchable by every user (so a child dropped to
// an unprivileged uid can run what is in it), removed with its content.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void copyExecutable(const std::string& from, const std::string& to);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
void appendByte(const std::string& path);

// Signs `executable` and stores the signature beside it.
void signFile(const TestIdentity& signer, const std::string& chain, const std::string& identifier,
              const std::string& executable);

}  // namespace dorvan::testing
