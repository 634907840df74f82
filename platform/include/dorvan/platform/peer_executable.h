// The executable a peer process runs right now, and whether its pidfd still
// names a live process.
#pragma once

#include <optional>

#include "dorvan/platform/peer_verifier.h"

namespace dorvan::platform {

// True while the process the pidfd was opened for has not exited. A pid can
// be reused once its process is gone; the pidfd cannot.
bool isPeerAlive(const PeerProcess& peer);

// The device and inode of /proc/<pid>/exe, answered only when the pidfd
// confirms, after the file was examined, that the pid still named the pinned
// process; nothing when the process has gone or the file cannot be examined.
std::optional<ExecutableIdentity> currentExecutableIdentity(const PeerProcess& peer);

}  // namespace dorvan::platform
