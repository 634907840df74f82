// The client side of the service's socket: connect, send a call, receive its
// reply. Used by the client library and by the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dorvan/platform/message.h"
#include "dorvan/platform/unique_fd.h"
#include "dorvan/platform/wire_codec.h"

namespace dorvan::platform {

class ClientConnection {
  public:
    // Nothing when the socket cannot be reached.
    static std::optional<ClientConnection> connect(const std::string& socketPath);

    // Sends the call and waits for its reply value. Nothing when the service
    // closes the connection first or answers with something that is not a
    // reply.
    std::optional<Value> call(const Call& call);

    bool send(const Call& call);
    std::optional<Value> receiveReply();

    // The socket, for callers that need to send raw bytes or hand it on.
    int socket() const { return socket_.get(); }

  private:
    explicit ClientConnection(UniqueFd socket) : socket_(std::move(socket)) {}

    UniqueFd socket_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace dorvan::platform
