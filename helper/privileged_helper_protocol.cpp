#include "privileged_helper_protocol.h"

using dorvan::platform::Value;

dorvan::platform::ExportedInterface DorvanPrivilegedHelperProtocol::interface() {
    return dorvan::platform::ExportedInterface(
        {{kExecuteMethod, {Value::Kind::array}, Value::Kind::dictionary}});
}

void DorvanPrivilegedHelperProtocol::invoke(const dorvan::platform::Call& call,
                                            dorvan::platform::ReplyHandler reply) {
    // The connection delivers only calls that match the interface, so the
    // one argument is an array.
    execute(*call.arguments.front().array(),
            [&reply](Value::Dictionary dictionary) { reply(Value(std::move(dictionary))); });
}
