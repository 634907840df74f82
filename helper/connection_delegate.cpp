/*
 * Accepts helper connections whose client is not running as effective user 0, binds each to a
 * code-signing requirement built once from build-time identifiers, and keeps one
 * DorvanPrivilegedService per connection identity. admit sets the requirement, interface and
 * exported service, installs handlers that drop the service on invalidation or interruption,
 * stores the service and only then resumes the connection. lock_ guards services_ in store,
 * removeService, serviceCount and service.
 */
#include "connection_delegate.h"

using dorvan::platform::Connection;
using dorvan::platform::ConnectionIdentity;

// Client "com.x" with team "T" gives: anchor apple generic and (identifier "com.x" or identifier
// "com.x.preview") and certificate leaf[subject.OU] = "T".
std::string makeCodeSigningRequirement(std::string_view clientIdentifier,
                                       std::string_view teamIdentifier) {
    const std::string client(clientIdentifier);
    return "anchor apple generic and (identifier \"" + client + "\" or identifier \"" + client +
           ".preview\") and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) + "\"";
}

const std::string& clientCodeSigningRequirement() {
    // Built on first call; C++ makes the initialization of a function-local static thread-safe.
    static const std::string requirement =
        makeCodeSigningRequirement(DORVAN_CLIENT_IDENTIFIER, DORVAN_TEAM_IDENTIFIER);
    return requirement;
}

bool DorvanConnectionDelegate::shouldAcceptNewConnection(
    dorvan::platform::Listener& /*listener*/, const std::shared_ptr<Connection>& connection) {
    // Returns false before the connection is configured or stored, so a refused connection leaves
    // no entry in services_.
    if (connection->effectiveUserIdentifier() == 0) {
        return false;
    }
    admit(connection);
    return true;
}

void DorvanConnectionDelegate::admit(const std::shared_ptr<Connection>& connection) {
    connection->setCodeSigningRequirement(clientCodeSigningRequirement());
    connection->setExportedInterface(DorvanPrivilegedHelperProtocol::interface());
    // The service is built with the client's effective user ID.
    auto service = std::make_shared<DorvanPrivilegedService>(connection->effectiveUserIdentifier());
    connection->setExportedObject(service);
    // Each handler holds the delegate weakly and the key by value, never the
    // connection: no cycle between a connection, its handlers and the
    // delegate.
    const std::weak_ptr<DorvanConnectionDelegate> weakDelegate = weak_from_this();
    const ConnectionIdentity identifier = connection->identity();
    auto forget = [weakDelegate, identifier] {
        if (const auto delegate = weakDelegate.lock()) {
            delegate->removeService(identifier);
        }
    };
    connection->setInvalidationHandler(forget);
    connection->setInterruptionHandler(forget);
    // Stored before resume, so any handler that fires once the connection runs finds the entry to
    // remove.
    store(std::move(service), identifier);
    connection->resume();
}

void DorvanConnectionDelegate::store(std::shared_ptr<DorvanPrivilegedService> service,
                                     ConnectionIdentity identifier) {
    const std::lock_guard guard(lock_);
    // Assignment replaces any service already stored under the same identity.
    services_[identifier] = std::move(service);
}

void DorvanConnectionDelegate::removeService(ConnectionIdentity identifier) {
    // The erased service is released after the lock is dropped, so that its
    // destructor never runs under the lock.
    std::shared_ptr<DorvanPrivilegedService> erased;
    const std::lock_guard guard(lock_);
    const auto found = services_.find(identifier);
    if (found != services_.end()) {
        erased = std::move(found->second);
        services_.erase(found);
    }
}

std::size_t DorvanConnectionDelegate::serviceCount() const {
    const std::lock_guard guard(lock_);
    return services_.size();
}

std::shared_ptr<DorvanPrivilegedService> DorvanConnectionDelegate::service(
    ConnectionIdentity identifier) const {
    const std::lock_guard guard(lock_);
    const auto found = services_.find(identifier);
    // Returns nullptr for an unknown identity, for example one already removed by a handler.
    return found == services_.end() ? nullptr : found->second;
}
