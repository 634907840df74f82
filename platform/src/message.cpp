/*
 * Converts calls and replies to and from dictionary values. A call is a dictionary holding a
 * method text and an arguments array, and a reply is a dictionary holding only the reply key.
 * Decoding returns nothing for any other shape.
 */
#include "dorvan/platform/message.h"

namespace dorvan::platform {

namespace {
constexpr std::string_view kMethodKey = "method";
constexpr std::string_view kArgumentsKey = "arguments";
constexpr std::string_view kReplyKey = "reply";
}  // namespace

Value encodeCall(const Call& call) {
    return Value(Value::Dictionary{{std::string(kMethodKey), Value(call.method)},
                                   {std::string(kArgumentsKey), Value(call.arguments)}});
}

std::optional<Call> decodeCall(const Value& message) {
    const Value::Dictionary* entries = message.dictionary();
    // With both keys required below, a size of exactly two means no extra key is tolerated.
    if (entries == nullptr || entries->size() != 2) {
        return std::nullopt;
    }
    const Value* method = message.find(kMethodKey);
    const Value* arguments = message.find(kArgumentsKey);
    if (method == nullptr || method->text() == nullptr || arguments == nullptr ||
        arguments->array() == nullptr) {
        return std::nullopt;
    }
    return Call{*method->text(), *arguments->array()};
}

Value encodeReply(Value reply) {
    return Value(Value::Dictionary{{std::string(kReplyKey), std::move(reply)}});
}

std::optional<Value> decodeReply(const Value& message) {
    const Value::Dictionary* entries = message.dictionary();
    // The kind of the reply value itself is not checked here.
    if (entries == nullptr || entries->size() != 1) {
        return std::nullopt;
    }
    const Value* reply = message.find(kReplyKey);
    if (reply == nullptr) {
        return std::nullopt;
    }
    return *reply;
}

}  // namespace dorvan::platform
