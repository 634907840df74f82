// One accepted client connection of the service: who the peer is, what it may
// call, and the serial thread on which its messages are handled in order.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dorvan/platform/exported_interface.h"
#include "dorvan/platform/peer_verifier.h"
#include "dorvan/platform/unique_fd.h"

namespace dorvan::platform {

// Names one connection for as long as the process lives: a serial number
// that is never handed out twice, so a late handler can never erase the entry
// of a newer connection.
using ConnectionIdentity = std::uint64_t;

struct ConnectionLimits {
    std::size_t maximumFrameBytes;
    // Time allowed from a frame's first byte to its last, and for sending one
    // reply.
    std::chrono::milliseconds frameTimeout;
};

class Connection {
  public:
    // `socket` is a connected Unix-domain stream socket with SO_PASSCRED set;
    // `pidfd` pins the peer process `peer` describes. The verifier may be
    // nullptr, which fails every connection that has a requirement.
    Connection(UniqueFd socket, UniqueFd pidfd, PeerProcess peer, ConnectionLimits limits,
               const PeerVerifier* verifier);
    // Invalidates the connection and waits for its thread.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ConnectionIdentity identity() const { return identity_; }
    uid_t effectiveUserIdentifier() const { return peer_.effectiveUserID; }
    pid_t processIdentifier() const { return peer_.pid; }
    const PeerProcess& peer() const { return peer_; }

    // Configuration; takes effect only when set before resume().
    void setCodeSigningRequirement(std::string requirement);
    void setExportedInterface(ExportedInterface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);
    const std::function<void()>& invalidationHandler() const { return invalidationHandler_; }
    const std::function<void()>& interruptionHandler() const { return interruptionHandler_; }

    // Starts the connection's serial thread. When a requirement is set, the
    // peer is verified on that thread before its first message is read;
    // a peer that fails, or a connection without a verifier, is invalidated
    // and none of its messages reaches the exported object.
    void resume();

    // Ends the connection: the peer sees it closed, no further message is
    // delivered, and the invalidation handler runs once (on the connection's
    // thread once resumed, else right here). Safe from any thread, any number
    // of times.
    void invalidate();

    bool isResumed() const { return resumed_; }
    // True once the connection's thread has run the invalidation handler and
    // will do nothing more.
    bool isFinished() const { return finished_.load(); }

  private:
    void serve();
    bool verifyPeer();
    bool readAndDeliverMessages();
    bool isCurrentSender(const msghdr& message) const;
    bool deliver(std::vector<std::uint8_t> payload);
    void sendReply(Value reply);
    void finish();

    const ConnectionIdentity identity_;
    UniqueFd socket_;
    UniqueFd pidfd_;
    PeerProcess peer_;
    ConnectionLimits limits_;
    const PeerVerifier* verifier_;

    std::optional<std::string> requirement_;
    std::optional<ExportedInterface> interface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::function<void()> invalidationHandler_;
    std::function<void()> interruptionHandler_;
    std::optional<ExecutableIdentity> verifiedExecutable_;

    std::atomic<bool> resumed_ = false;
    std::atomic<bool> invalidated_ = false;
    std::atomic<bool> finished_ = false;
    std::once_flag invalidationHandlerRan_;
    std::mutex sendLock_;
    std::thread thread_;
};

}  // namespace dorvan::platform
