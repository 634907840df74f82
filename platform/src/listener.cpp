#include "dorvan/platform/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dorvan::platform {

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// The pidfd of the peer as the kernel recorded it at connect time. Kernels
// before 6.5 lack SO_PEERPIDFD; there the pid is pinned by pidfd_open, which
// leaves a short window in which a peer that exits could have its pid reused.
UniqueFd peerPidfd(int socket, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return UniqueFd(pidfd);
    }
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// How long accepting pauses when the process or the system is out of
// descriptors or memory.
constexpr int kResourceShortagePauseMilliseconds = 100;

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool setSocketOptions(int socket, std::chrono::milliseconds sendTimeout) {
    const int enabled = 1;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((sendTimeout.count() % 1000) * 1000);
    return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &enabled, sizeof(enabled)) == 0 &&
           ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) == 0;
}

}  // namespace

Listener::Listener(UniqueFd socket, const PeerVerifier* verifier, ListenerSettings settings)
    : socket_(std::move(socket)),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      verifier_(verifier),
      settings_(settings) {
    // Set on the listening socket too, so that no byte a client sends between
    // connect and accept arrives without its sender's credentials.
    const int enabled = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &enabled, sizeof(enabled));
}

Listener::~Listener() {
    const std::uint64_t one = 1;
    if (::write(stopEvent_.get(), &one, sizeof(one)) < 0) {
        // The eventfd cannot be full after a single write; nothing to recover.
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    std::list<std::shared_ptr<Connection>> connections;
    {
        const std::lock_guard guard(lock_);
        connections.swap(connections_);
    }
    for (const auto& connection : connections) {
        connection->invalidate();
    }
    connections.clear();  // each destructor waits for its thread
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void Listener::resume() {
    if (!acceptThread_.joinable()) {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
}

std::size_t Listener::liveConnectionCount() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count_if(
        connections_.begin(), connections_.end(),
        [](const std::shared_ptr<Connection>& connection) { return !connection->isFinished(); }));
}

void Listener::acceptLoop() {
    for (;;) {
        pollfd waiting[2] = {{socket_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waiting[1].revents != 0) {
            return;
        }
        UniqueFd accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted) {
            admit(std::move(accepted));
        } else if (isResourceShortage(errno)) {
            // The pending connection stays queued and keeps the socket
            // readable: without a pause this loop would spin until a
            // descriptor or some memory is free again.
            pollfd stopping{stopEvent_.get(), POLLIN, 0};
            ::poll(&stopping, 1, kResourceShortagePauseMilliseconds);
        }
    }
}

void Listener::admit(UniqueFd socket) {
    reapFinishedConnections();
    if (liveConnectionCount() >= settings_.maximumConnections) {
        return;  // closed at once by `socket` going out of scope
    }
    std::shared_ptr<Connection> connection = makeConnection(std::move(socket));
    const std::shared_ptr<ListenerDelegate> delegate = delegate_.lock();
    if (!connection || !delegate) {
        return;
    }
    if (!delegate->shouldAcceptNewConnection(*this, connection) || !connection->isResumed()) {
        connection->invalidate();
        return;
    }
    const std::lock_guard guard(lock_);
    connections_.push_back(std::move(connection));
}

std::shared_ptr<Connection> Listener::makeConnection(UniqueFd socket) const {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.pid <= 0 ||
        !setSocketOptions(socket.get(), settings_.connectionLimits.frameTimeout)) {
        return nullptr;
    }
    UniqueFd pidfd = peerPidfd(socket.get(), credentials.pid);
    if (!pidfd) {
        return nullptr;
    }
    const PeerProcess peer{credentials.pid, credentials.uid, pidfd.get()};
    return std::make_shared<Connection>(std::move(socket), std::move(pidfd), peer,
                                        settings_.connectionLimits, verifier_);
}

void Listener::reapFinishedConnections() {
    std::list<std::shared_ptr<Connection>> finished;
    {
        const std::lock_guard guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->isFinished()) {
                finished.splice(finished.end(), connections_, it);
            }
            it = next;
        }
    }
    // Destroyed outside the lock: each destructor joins a thread that has
    // already finished its work.
}

void runMainRunLoop() {
    for (;;) {
        ::pause();
    }
}

}  // namespace dorvan::platform
