// Arbitrary bytes as a signature file: decoding, description and verification
// against the build's trust anchor must refuse garbage without crashing or
// leaking, and never accept what does not verify.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "dorvan/platform/code_signature.h"
#include "dorvan/platform/trust_anchor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorvan::platform;
    static const std::optional<TrustAnchor> anchor = TrustAnchor::fromPem(dorvanTrustAnchorPem());
    if (!anchor) {
        __builtin_trap();
    }
    const std::span<const std::uint8_t> bytes(data, size);
    const std::optional<SignatureDescription> description = describeSignature(bytes);
    const Sha256Digest digest =
        description ? description->manifest.executableDigest : Sha256Digest{};
    const SignatureVerdict verdict = verifySignature(*anchor, digest, bytes);
    // Whatever verifies must also describe itself with the identifier it
    // answered.
    if (const auto* verified = std::get_if<VerifiedSignature>(&verdict)) {
        if (!description || description->manifest.identifier != verified->identifier) {
            __builtin_trap();
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<SignedManifest> manifest = parseManifest(text)) {
        if (formatManifest(*manifest) != text) {
            __builtin_trap();
        }
    }
    return 0;
}
