// A client of the service socket for the code-signature tests. The tests sign
// copies of this program (or leave them unsigned) and start them as an
// unprivileged user; what the service did is told by the exit status:
//   0 replied, 1 closed without a reply, 2 could not connect, 3 unexpected.
//
//   call SOCKET                   connect and send one call
//   call-then-pass SOCKET         connect, send one call and, once served, pass
//                                 the connected socket over descriptor 0; stay
//                                 until a byte comes back on descriptor 0
//   receive-and-call              receive a socket over descriptor 0, send one
//                                 call on it, then write a byte on descriptor 0
//   call-then-exec SOCKET PROGRAM connect, send one call and, once served, run
//                                 PROGRAM call-on-fd 3 with the socket as 3
//   call-on-fd FD                 send one call on descriptor FD
//   calls SOCKET COUNT            connect and send one call, COUNT times; 1
//                                 when none was answered, else 0 or 2 as above
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "dorvan/platform/client_connection.h"
#include "dorvan/platform/message.h"
#include "dorvan/platform/wire_codec.h"

#include "../descriptor_passing.h"

namespace {

using dorvan::platform::Call;
using dorvan::platform::ClientConnection;
using dorvan::platform::Value;

enum Outcome : int { replied = 0, closedWithoutReply = 1, couldNotConnect = 2, unexpected = 3 };

Call executeCall() {
    return Call{"execute:withReply:", {Value(Value::Array{})}};
}

bool sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Any byte from the service is a reply; end of stream or a reset is not.
int callOnDescriptor(int fd) {
    if (!sendBytes(fd,
                   dorvan::platform::encodeFrame(dorvan::platform::encodeCall(executeCall())))) {
        return closedWithoutReply;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) {
        return unexpected;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0 ? replied : closedWithoutReply;
}

// Connects and has one call served; nothing when that fails.
std::optional<ClientConnection> servedConnection(const std::string& socketPath) {
    std::optional<ClientConnection> connection = ClientConnection::connect(socketPath);
    if (!connection || !connection->call(executeCall())) {
        return std::nullopt;
    }
    return connection;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "call" && argc == 3) {
        std::optional<ClientConnection> connection = ClientConnection::connect(argv[2]);
        if (!connection) {
            return couldNotConnect;
        }
        return callOnDescriptor(connection->socket());
    }
    if (mode == "call-then-pass" && argc == 3) {
        std::optional<ClientConnection> connection = servedConnection(argv[2]);
        if (!connection || !sendDescriptor(0, connection->socket())) {
            return unexpected;
        }
        char byte = 0;
        while (::read(0, &byte, 1) < 0 && errno == EINTR) {
        }
        return replied;
    }
    if (mode == "receive-and-call" && argc == 2) {
        const int fd = receiveDescriptor(0);
        if (fd < 0) {
            return unexpected;
        }
        const int outcome = callOnDescriptor(fd);
        (void)!::write(0, "x", 1);
        return outcome;
    }
    if (mode == "call-then-exec" && argc == 4) {
        std::optional<ClientConnection> connection = servedConnection(argv[2]);
        if (!connection || ::dup2(connection->socket(), 3) != 3) {
            return unexpected;
        }
        ::execl(argv[3], argv[3], "call-on-fd", "3", static_cast<char*>(nullptr));
        return unexpected;
    }
    if (mode == "calls" && argc == 4) {
        for (int count = std::atoi(argv[3]); count > 0; --count) {
            std::optional<ClientConnection> connection = ClientConnection::connect(argv[2]);
            if (!connection) {
                return couldNotConnect;
            }
            if (const int outcome = callOnDescriptor(connection->socket());
                outcome != closedWithoutReply) {
                return outcome;
            }
        }
        return closedWithoutReply;
    }
    if (mode == "call-on-fd" && argc == 3) {
        return callOnDescriptor(std::atoi(argv[2]));
    }
    return unexpected;
}
