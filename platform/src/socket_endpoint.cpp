/*
 * Yields a listening Unix stream socket for a named service. It first tries a socket handed over
 * by activation: descriptor 3, announced through LISTEN_PID and LISTEN_FDS. Failing that, it binds
 * a fresh socket at /run/<name>.socket. The activation variables are cleared on every attempt,
 * whether or not the handover is accepted, so that processes started later do not see them.
 * Binding first removes a leftover socket file and widens the file's mode only after listen
 * succeeds.
 */
#include "dorvan/platform/socket_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace dorvan::platform {

namespace {

constexpr int kActivatedDescriptor = 3;
constexpr int kBacklog = 128;

// Parses the whole variable as a decimal long. Unset, empty, out of range or trailing text all
// give nothing; for example, "12x" fails because rest stops before end.
std::optional<long> environmentNumber(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc() || rest != end || text == end) {
        return std::nullopt;
    }
    return value;
}

// Answers true only for a stream socket that is listening and bound in the Unix family. Any
// failing query, such as one on a descriptor that is not open, answers false.
bool isListeningUnixStreamSocket(int fd) {
    int type = 0;
    int listening = 0;
    sockaddr_storage address{};
    socklen_t length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    length = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
        return false;
    }
    length = sizeof(address);
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

// True when nothing is at the path, or when a socket file there was unlinked. A regular file,
// directory or other failure gives false, so binding never deletes anything but a socket.
bool removeStaleSocketFile(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    return S_ISSOCK(status.st_mode) && ::unlink(path.c_str()) == 0;
}

}  // namespace

std::string socketPathForService(std::string_view serviceName) {
    return "/run/" + std::string(serviceName) + ".socket";
}

std::optional<UniqueFd> activatedListeningSocket() {
    const std::optional<long> pid = environmentNumber("LISTEN_PID");
    const std::optional<long> count = environmentNumber("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // The handover is taken only when it names this very process and exactly one descriptor. An
    // inherited LISTEN_PID of a parent, or LISTEN_FDS of 2, falls through to binding.
    if (!pid || !count || *pid != ::getpid() || *count != 1) {
        return std::nullopt;
    }
    // Close-on-exec is set so that the listening socket does not leak into programs this process
    // executes.
    if (!isListeningUnixStreamSocket(kActivatedDescriptor) ||
        ::fcntl(kActivatedDescriptor, F_SETFD, FD_CLOEXEC) != 0) {
        return std::nullopt;
    }
    return UniqueFd(kActivatedDescriptor);
}

std::optional<UniqueFd> bindListeningSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path was zero-filled by the initialiser, so a path shorter than it stays terminated. For
    // example, with a 108-byte field the path may be at most 107 bytes.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || !removeStaleSocketFile(path)) {
        return std::nullopt;
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::nullopt;
    }
    // Opened to everyone only once it listens, so that a client that sees the
    // mode can connect.
    if (::listen(socket.get(), kBacklog) != 0 || ::chmod(path.c_str(), 0666) != 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return socket;
}

std::optional<UniqueFd> listeningSocketForService(std::string_view serviceName) {
    if (std::optional<UniqueFd> activated = activatedListeningSocket()) {
        return activated;
    }
    // Reached when there was no usable activated socket; binding may still fail and answer
    // nothing.
    return bindListeningSocket(socketPathForService(serviceName));
}

}  // namespace dorvan::platform
