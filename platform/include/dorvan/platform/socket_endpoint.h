// Where the service listens: a Unix-domain stream socket, either handed over
// by the service manager (socket activation) or bound by the service itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

// "/run/<service name>.socket".
std::string socketPathForService(std::string_view serviceName);

// The listening socket passed by the service manager: LISTEN_PID names this
// process and LISTEN_FDS is 1, so descriptor 3 is it. It must be a listening
// Unix-domain stream socket. The activation variables are removed from the
// environment either way, so that no child believes it was activated, and the
// descriptor is marked close-on-exec.
std::optional<UniqueFd> activatedListeningSocket();

// A new listening socket at `path`: a socket file left behind by an earlier
// run is removed first (any other kind of file is left alone and the bind
// fails), and the file is made mode 0666: every local user may connect, and
// admission, not file modes, decides who is served.
std::optional<UniqueFd> bindListeningSocket(const std::string& path);

// The activated socket when there is one, else a socket bound at
// socketPathForService(serviceName).
std::optional<UniqueFd> listeningSocketForService(std::string_view serviceName);

}  // namespace dorvan::platform
