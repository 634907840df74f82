#include "dorvan/platform/signature_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

namespace {

std::string procPath(pid_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// The path the peer's executable was started from, to find the signature
// beside it. Only a locator: what is hashed is the opened descriptor.
std::optional<std::string> executablePath(pid_t pid) {
    std::array<char, 4096> buffer;
    const std::string link = procPath(pid, "exe");
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The "Pid:" line of the pidfd's fdinfo: the pid the pidfd names in our pid
// namespace, or nothing.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) {
        return std::nullopt;
    }
    std::array<char, 2048> buffer;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t count = ::read(info.get(), buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    const std::string_view text(buffer.data(), filled);
    constexpr std::string_view key = "\nPid:\t";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = text.data() + at + key.size();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), pid);
    if (error != std::errc() || end == first || end == text.data() + text.size() || *end != '\n') {
        return std::nullopt;
    }
    return pid;
}

// Asked after the executable was opened and hashed: while the pinned process
// has not been reaped its pid cannot name another process, so everything read
// through /proc/<pid> in between belonged to it.
bool pidStillNamesPeer(const PeerProcess& peer) {
    if (peer.pidfd < 0 || ::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) != 0) {
        return false;
    }
    const std::optional<pid_t> pinned = pidOfPidfd(peer.pidfd);
    return pinned && *pinned == peer.pid;
}

}  // namespace

SignatureVerifier::SignatureVerifier(std::string_view trustAnchorPem)
    : anchor_(TrustAnchor::fromPem(trustAnchorPem)) {}

std::optional<ExecutableIdentity> SignatureVerifier::verify(std::string_view requirement,
                                                            const PeerProcess& peer) const {
    const std::optional<CodeRequirement> parsed = CodeRequirement::parse(requirement);
    if (!parsed || !anchor_ || peer.pid <= 0) {
        return std::nullopt;
    }
    const std::string exe = procPath(peer.pid, "exe");
    const UniqueFd executable(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!executable || ::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const std::optional<std::string> path = executablePath(peer.pid);
    if (!path) {
        return std::nullopt;
    }
    const std::optional<std::vector<std::uint8_t>> signature =
        readSignatureFile(signaturePathFor(*path));
    if (!signature) {
        return std::nullopt;
    }
    const SignatureVerdict verdict =
        verifyExecutableSignature(*anchor_, executable.get(), *signature);
    const auto* verified = std::get_if<VerifiedSignature>(&verdict);
    if (verified == nullptr || !parsed->isSatisfiedBy(verified->facts())) {
        return std::nullopt;
    }
    if (!pidStillNamesPeer(peer)) {
        return std::nullopt;
    }
    return ExecutableIdentity{status.st_dev, status.st_ino};
}

}  // namespace dorvan::platform
