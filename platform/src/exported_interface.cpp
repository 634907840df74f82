/*
 * Finds the method description that accepts a call: the same name, the same argument count and the
 * same kind at each position.
 */
#include "dorvan/platform/exported_interface.h"

#include <algorithm>

namespace dorvan::platform {

namespace {
bool argumentsMatch(const Value::Array& arguments, const std::vector<Value::Kind>& kinds) {
    return arguments.size() == kinds.size() &&
           std::equal(
               arguments.begin(), arguments.end(), kinds.begin(),
               [](const Value& argument, Value::Kind kind) { return argument.kind() == kind; });
}
}  // namespace

const MethodDescription* ExportedInterface::methodAccepting(const Call& call) const {
    for (const MethodDescription& method : methods_) {
        if (method.name == call.method) {
            // The first entry with the call's name decides; a mismatch there gives null without
            // trying later entries of the same name.
            return argumentsMatch(call.arguments, method.argumentKinds) ? &method : nullptr;
        }
    }
    return nullptr;
}

}  // namespace dorvan::platform
