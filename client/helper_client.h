// The client library: one connection to the privileged helper, over which an
// application sends requests (arrays of entries, see request_builders.h) and
// receives replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dorvan/platform/client_connection.h"
#include "dorvan/platform/value.h"

namespace dorvan::client {

// The helper's answer to one request. `status` 0 is success; 126 a refusal
// (policy, identity) or a command that could not start; 74 output that was
// not UTF-8 or exceeded its limit; 124 a command past its deadline; 128 + n a
// command ended by signal n; otherwise the failing command's exit code.
struct Reply {
    std::int32_t status = 0;
    std::string standardOutput;
    std::string standardError;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// The socket the helper serves by default: /run/<service name>.socket.
std::string defaultSocketPath();

// Reads a reply dictionary; nothing when it is not one.
std::optional<Reply> replyFromValue(const platform::Value& value);

class HelperClient {
public:
    // Nothing when the helper cannot be reached at `socketPath`.
    static std::optional<HelperClient> connect(const std::string& socketPath = defaultSocketPath());

    // Sends one request and waits for its reply. Nothing when the helper
    // closes the connection instead (a refused client, or a malformed call).
    std::optional<Reply> execute(const platform::Value::Array& request);

private:
    explicit HelperClient(platform::ClientConnection connection)
        : connection_(std::move(connection)) {}

    platform::ClientConnection connection_;
};

}  // namespace dorvan::client
