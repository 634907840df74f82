#pragma once
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace dorvan::platform {

// The process at the other end of a connection, pinned by a pidfd that the
// connection owns for its whole life.
struct PeerProcess {
    pid_t pid;
    uid_t effectiveUserID;
    int pidfd;  // borrowed; valid while the connection lives
};

// The executable file a peer was verified to run: what a later message's
// sender is compared against.
struct ExecutableIdentity {
    dev_t device;
    ino_t inode;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// Decides whether a peer meets a code-signing requirement. Answers the identity
// of the executable that was verified, or nothing when the peer fails (an
// unparsable requirement fails everyone).
class PeerVerifier {
  public:
    virtual ~PeerVerifier() = default;
    virtual std::optional<ExecutableIdentity> verify(std::string_view requirement,
                                                     const PeerProcess& peer) const = 0;
};

}  // namespace dorvan::platform
