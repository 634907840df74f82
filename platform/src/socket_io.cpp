/*
 * Writes a whole span with send, retrying on EINTR and advancing past partial writes; a zero or
 * failed send answers false.
 */
#include "socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace dorvan::platform {

bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace dorvan::platform
