#include "dorvan/platform/peer_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

bool isPeerAlive(const PeerProcess& peer) {
    if (peer.pidfd < 0) {
        return false;
    }
    return ::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) == 0;
}

std::optional<ExecutableIdentity> currentExecutableIdentity(const PeerProcess& peer) {
    if (peer.pid <= 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(peer.pid) + "/exe";
    const UniqueFd executable(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!executable || ::fstat(executable.get(), &status) != 0) {
        return std::nullopt;
    }
    // Checked after the file was opened: had the pinned process exited and its
    // pid been reused, the file just examined could belong to a stranger.
    if (!isPeerAlive(peer)) {
        return std::nullopt;
    }
    return ExecutableIdentity{status.st_dev, status.st_ino};
}

}  // namespace dorvan::platform
