// Small socket helpers shared by the service and client sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dorvan::platform {

// Sends every byte, with MSG_NOSIGNAL so that a peer that has gone away is an
// error answer, never SIGPIPE. False on any failure (including a send timeout
// set on the socket).
bool sendAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace dorvan::platform
