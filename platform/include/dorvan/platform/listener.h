// The service's listener: accepts connections on a listening Unix-domain
// socket, asks its delegate once about each new one, and keeps every admitted
// connection until its thread has ended.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "dorvan/platform/connection.h"
#include "dorvan/platform/peer_verifier.h"
#include "dorvan/platform/unique_fd.h"
#include "dorvan/platform/wire_codec.h"

namespace dorvan::platform {

class Listener;

class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    // Asked once per new connection, before it is resumed. Answering true
    // means the delegate configured and resumed it; false means it is
    // refused and the listener closes it untouched.
    virtual bool shouldAcceptNewConnection(Listener& listener,
                                           const std::shared_ptr<Connection>& connection) = 0;
};

struct ListenerSettings {
    // Connections beyond this many live ones are closed as soon as accepted.
    std::size_t maximumConnections = 64;
    ConnectionLimits connectionLimits{kMaximumRequestFrameBytes, std::chrono::seconds(5)};
};

class Listener {
  public:
    // `socket` is a listening Unix-domain stream socket. The verifier is
    // borrowed and must outlive the listener; nullptr fails every connection
    // that is given a code-signing requirement.
    Listener(UniqueFd socket, const PeerVerifier* verifier, ListenerSettings settings = {});
    // Stops accepting, invalidates every connection and waits for all threads.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The delegate is held weakly, like the connection handlers hold it.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);

    // Starts accepting on a thread of the listener's own; returns at once.
    void resume();

    // Connections admitted and not yet finished.
    std::size_t liveConnectionCount() const;

  private:
    void acceptLoop();
    void admit(UniqueFd socket);
    std::shared_ptr<Connection> makeConnection(UniqueFd socket) const;
    void reapFinishedConnections();

    UniqueFd socket_;
    UniqueFd stopEvent_;
    const PeerVerifier* verifier_;
    ListenerSettings settings_;
    std::weak_ptr<ListenerDelegate> delegate_;
    mutable std::mutex lock_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::thread acceptThread_;
};

// Blocks the calling thread for ever: the service's main thread has nothing
// else to do once its listener runs.
[[noreturn]] void runMainRunLoop();

}  // namespace dorvan::platform
