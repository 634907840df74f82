/*
 * Opens a Unix stream socket to a path and exchanges length-framed CBOR messages over it. call
 * encodes a Call, sends it as one frame, then blocks reading until one reply frame of at most
 * kMaximumReplyFrameBytes arrives and decodes it. Bytes read past the end of a frame stay in
 * pending_ and start the next reply.
 */
#include "dorvan/platform/client_connection.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "socket_io.h"

namespace dorvan::platform {

std::optional<ClientConnection> ClientConnection::connect(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for a terminating NUL, which the zero-initialized address supplies
    // after the memcpy. An empty path is refused, and so is one of sizeof(sun_path) bytes or more.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return std::nullopt;
    }
    int result = 0;
    do {
        result =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return std::nullopt;
    }
    return ClientConnection(std::move(socket));
}

std::optional<Value> ClientConnection::call(const Call& call) {
    if (!send(call)) {
        return std::nullopt;
    }
    return receiveReply();
}

bool ClientConnection::send(const Call& call) {
    return sendAll(socket_.get(), encodeFrame(encodeCall(call)));
}

std::optional<Value> ClientConnection::receiveReply() {
    FrameReader reader(kMaximumReplyFrameBytes);
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        const std::size_t taken = reader.append(pending_);
        // Only the bytes the reader consumed are erased, so anything beyond this frame survives
        // for a later receiveReply.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
        if (reader.state() == FrameReader::State::oversized) {
            return std::nullopt;
        }
        if (reader.state() == FrameReader::State::complete) {
            const std::optional<Value> message = decodeCbor(reader.takePayload());
            return message ? decodeReply(*message) : std::nullopt;
        }
        const ssize_t received = ::recv(socket_.get(), chunk.data(), chunk.size(), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before a whole frame arrived, and the partial frame is lost
        // with the local reader.
        if (received <= 0) {
            return std::nullopt;
        }
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + received);
    }
}

}  // namespace dorvan::platform
