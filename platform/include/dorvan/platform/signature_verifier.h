// Checks that a connected peer runs an executable whose code signature meets a
// requirement.
#pragma once

#include <optional>
#include <string_view>

#include "dorvan/platform/code_signature.h"
#include "dorvan/platform/peer_verifier.h"

namespace dorvan::platform {

class SignatureVerifier final : public PeerVerifier {
  public:
    // `trustAnchorPem`: the one CA certificate signatures must chain to. A
    // text that is not one CA certificate leaves a verifier that refuses
    // everyone.
    explicit SignatureVerifier(std::string_view trustAnchorPem);

    // The executable checked is the file the peer runs, opened through
    // /proc/<pid>/exe and hashed through that descriptor; its signature is
    // the file beside the executable's path. Answers the executable's device
    // and inode only when the signature verifies, meets `requirement`, and the
    // pidfd confirms afterwards that the pid still names the pinned process.
    std::optional<ExecutableIdentity> verify(std::string_view requirement,
                                             const PeerProcess& peer) const override;

  private:
    std::optional<TrustAnchor> anchor_;
};

}  // namespace dorvan::platform
