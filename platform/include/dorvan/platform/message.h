// The two message shapes of the service, each one CBOR map in one frame:
//   call:  {"method": <text>, "arguments": <array>}  client to service
//   reply: {"reply": <value>}                          service to client
// A map with other keys, or with values of other kinds, is not a message.
#pragma once

#include <optional>
#include <string>

#include "dorvan/platform/value.h"

namespace dorvan::platform {

struct Call {
    std::string method;
    Value::Array arguments;
    friend bool operator==(const Call&, const Call&) = default;
};

Value encodeCall(const Call& call);
std::optional<Call> decodeCall(const Value& message);

Value encodeReply(Value reply);
std::optional<Value> decodeReply(const Value& message);

}  // namespace dorvan::platform
