// Admission of every new connection to the helper, and the registry that keeps
// each admitted connection's service object alive until the connection ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "dorvan/platform/connection.h"
#include "dorvan/platform/listener.h"
#include "privileged_service.h"

// The code-signing requirement for a client signed as `clientIdentifier` (or
// its ".preview" build) by team `teamIdentifier`.
std::string makeCodeSigningRequirement(std::string_view clientIdentifier,
                                       std::string_view teamIdentifier);

// The requirement built from this build's client and team identifiers.
const std::string& clientCodeSigningRequirement();

class DorvanConnectionDelegate final
    : public dorvan::platform::ListenerDelegate,
      public std::enable_shared_from_this<DorvanConnectionDelegate> {
  public:
    // Refuses a root client; otherwise configures the connection (requirement,
    // interface, a new service for the client's user ID, handlers), registers
    // its service and resumes it.
    bool shouldAcceptNewConnection(
        dorvan::platform::Listener& listener,
        const std::shared_ptr<dorvan::platform::Connection>& connection) override;

    void store(std::shared_ptr<DorvanPrivilegedService> service,
               dorvan::platform::ConnectionIdentity identifier);
    void removeService(dorvan::platform::ConnectionIdentity identifier);

    // Read-only views of the registry, for tests.
    std::size_t serviceCount() const;
    std::shared_ptr<DorvanPrivilegedService> service(
        dorvan::platform::ConnectionIdentity identifier) const;

  private:
    // Configures, registers and resumes a connection that passed the root
    // check.
    void admit(const std::shared_ptr<dorvan::platform::Connection>& connection);

    mutable std::mutex lock_;
    std::map<dorvan::platform::ConnectionIdentity, std::shared_ptr<DorvanPrivilegedService>>
        services_;
};
