/*
 * Connects to the helper and turns its answers into Reply values. connect wraps a platform
 * ClientConnection. execute sends the request array as the single argument of the
 * "execute:withReply:" call and checks the returned value with replyFromValue, so a reply of the
 * wrong shape looks the same to callers as no reply.
 */
#include "helper_client.h"

#include <limits>

namespace dorvan::client {

using platform::Value;

// DORVAN_SERVICE_NAME is joined in by string-literal concatenation, so it must expand to a string
// literal.
std::string defaultSocketPath() { return "/run/" DORVAN_SERVICE_NAME ".socket"; }

// All three keys must be present, holding a number and two texts. The status comes from the
// number's signed or unsigned form and must fit in 32 bits: signed -1 gives -1, unsigned
// 3000000000 gives nothing, and a number with neither form gives nothing.
std::optional<Reply> replyFromValue(const Value& value) {
    const Value* status = value.find("status");
    const Value* standardOutput = value.find("stdout");
    const Value* standardError = value.find("stderr");
    if (status == nullptr || status->number() == nullptr || standardOutput == nullptr ||
        standardOutput->text() == nullptr || standardError == nullptr ||
        standardError->text() == nullptr) {
        return std::nullopt;
    }
    const std::int64_t* signedStatus = status->number()->signedValue();
    const std::uint64_t* unsignedStatus = status->number()->unsignedValue();
    std::int64_t number = 0;
    if (signedStatus != nullptr) {
        number = *signedStatus;
    } else if (unsignedStatus != nullptr &&
               *unsignedStatus <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
        number = static_cast<std::int64_t>(*unsignedStatus);
    } else {
        return std::nullopt;
    }
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return Reply{static_cast<std::int32_t>(number), *standardOutput->text(),
                 *standardError->text()};
}

std::optional<HelperClient> HelperClient::connect(const std::string& socketPath) {
    auto connection = platform::ClientConnection::connect(socketPath);
    if (!connection) {
        return std::nullopt;
    }
    return HelperClient(std::move(*connection));
}

std::optional<Reply> HelperClient::execute(const Value::Array& request) {
    const auto reply = connection_.call(platform::Call{"execute:withReply:", {Value(request)}});
    if (!reply) {
        return std::nullopt;
    }
    return replyFromValue(*reply);
}

}  // namespace dorvan::client
