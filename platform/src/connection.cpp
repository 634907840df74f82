#include "dorvan/platform/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "dorvan/platform/peer_executable.h"
#include "dorvan/platform/wire_codec.h"
#include "socket_io.h"

namespace dorvan::platform {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

ConnectionIdentity nextIdentity() {
    static std::atomic<ConnectionIdentity> counter{0};
    return ++counter;
}

// The reply callback handed to the exported object for one call: it reaches
// the connection only until the call returns, and sends at most once.
struct ReplySlot {
    std::mutex lock;
    std::function<void(Value)> send;
};

}  // namespace

Connection::Connection(UniqueFd socket, UniqueFd pidfd, PeerProcess peer, ConnectionLimits limits,
                       const PeerVerifier* verifier)
    : identity_(nextIdentity()),
      socket_(std::move(socket)),
      pidfd_(std::move(pidfd)),
      peer_(peer),
      limits_(limits),
      verifier_(verifier) {
    peer_.pidfd = pidfd_.get();
}

Connection::~Connection() {
    invalidate();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void Connection::setCodeSigningRequirement(std::string requirement) {
    if (!resumed_) {
        requirement_ = std::move(requirement);
    }
}

void Connection::setExportedInterface(ExportedInterface interface) {
    if (!resumed_) {
        interface_ = std::move(interface);
    }
}

void Connection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    if (!resumed_) {
        exportedObject_ = std::move(object);
    }
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    if (!resumed_) {
        invalidationHandler_ = std::move(handler);
    }
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    if (!resumed_) {
        interruptionHandler_ = std::move(handler);
    }
}

void Connection::resume() {
    if (invalidated_ || resumed_.exchange(true)) {
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

void Connection::invalidate() {
    if (invalidated_.exchange(true)) {
        return;
    }
    // Wakes the thread out of poll and tells the peer at once; the descriptor
    // itself stays open until this object goes, so its number cannot be
    // reused under the thread.
    ::shutdown(socket_.get(), SHUT_RDWR);
    if (!resumed_) {
        finish();
    }
}

void Connection::finish() {
    std::call_once(invalidationHandlerRan_, [this] {
        if (invalidationHandler_) {
            invalidationHandler_();
        }
    });
    finished_ = true;
}

void Connection::serve() {
    if (verifyPeer()) {
        readAndDeliverMessages();
    }
    invalidate();
    finish();
}

bool Connection::verifyPeer() {
    if (!requirement_) {
        return true;
    }
    if (verifier_ == nullptr) {
        return false;
    }
    verifiedExecutable_ = verifier_->verify(*requirement_, peer_);
    return verifiedExecutable_.has_value();
}

// The kernel records the sending process with every piece of stream data and
// never merges pieces of different senders into one read, so each read names
// exactly one sender. A descriptor passed to another process would otherwise
// let that process speak with the admitted peer's standing.
bool Connection::isCurrentSender(const msghdr& message) const {
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        return false;
    }
    for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(header), sizeof(sender));
            return sender.pid == peer_.pid;
        }
    }
    return false;
}

bool Connection::readAndDeliverMessages() {
    FrameReader reader(limits_.maximumFrameBytes);
    std::vector<std::uint8_t> chunk(kReadChunkBytes);
    std::chrono::steady_clock::time_point frameDeadline{};
    while (!invalidated_) {
        int timeout = -1;
        if (reader.state() == FrameReader::State::partial) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                frameDeadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            timeout = static_cast<int>(left.count()) + 1;
        }
        pollfd waiting{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        iovec vector{chunk.data(), chunk.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t received =
            ::recvmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (received <= 0 || !isCurrentSender(message)) {
            return false;
        }
        std::span<const std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(received));
        while (!bytes.empty()) {
            const bool wasEmpty = reader.state() == FrameReader::State::empty;
            bytes = bytes.subspan(reader.append(bytes));
            if (wasEmpty) {
                frameDeadline = std::chrono::steady_clock::now() + limits_.frameTimeout;
            }
            if (reader.state() == FrameReader::State::oversized) {
                return false;
            }
            if (reader.state() == FrameReader::State::complete && !deliver(reader.takePayload())) {
                return false;
            }
        }
    }
    return false;
}

bool Connection::deliver(std::vector<std::uint8_t> payload) {
    if (verifiedExecutable_ && currentExecutableIdentity(peer_) != verifiedExecutable_) {
        return false;
    }
    const std::optional<Value> message = decodeCbor(payload);
    payload = {};
    const std::optional<Call> call = message ? decodeCall(*message) : std::nullopt;
    if (!call || !interface_ || !exportedObject_ || invalidated_) {
        return false;
    }
    const MethodDescription* method = interface_->methodAccepting(*call);
    if (method == nullptr) {
        return false;
    }
    auto slot = std::make_shared<ReplySlot>();
    slot->send = [this, kind = method->replyKind](Value reply) {
        if (reply.kind() == kind) {
            sendReply(std::move(reply));
        } else {
            invalidate();
        }
    };
    // The send runs under the slot's lock, so a reply from another thread
    // either completes before this call returns or finds the slot closed.
    exportedObject_->invoke(*call, [slot](Value reply) {
        const std::lock_guard guard(slot->lock);
        if (std::function<void(Value)> send = std::exchange(slot->send, nullptr)) {
            send(std::move(reply));
        }
    });
    const std::lock_guard guard(slot->lock);
    slot->send = nullptr;
    return !invalidated_;
}

// Takes the reply by value and moves it into the envelope: it may hold two
// mebibytes of command output, which need not be copied on the way out.
void Connection::sendReply(Value reply) {
    const std::vector<std::uint8_t> frame = encodeFrame(encodeReply(std::move(reply)));
    const std::lock_guard guard(sendLock_);
    if (invalidated_ || !sendAll(socket_.get(), frame)) {
        invalidate();
    }
}

}  // namespace dorvan::platform
