// What a connection offers its peer: the methods it declares (an interface)
// and the object that carries them out (the exported object). A call is
// checked against the interface before the object sees it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dorvan/platform/message.h"
#include "dorvan/platform/value.h"

namespace dorvan::platform {

// One declared method: its name, the kind of each argument in order, and the
// kind of the one value its reply carries.
struct MethodDescription {
    std::string name;
    std::vector<Value::Kind> argumentKinds;
    Value::Kind replyKind;
};

class ExportedInterface {
  public:
    explicit ExportedInterface(std::vector<MethodDescription> methods)
        : methods_(std::move(methods)) {}

    // The declaration of the called method when the call names a declared
    // method with exactly the declared number and kinds of arguments;
    // otherwise nullptr.
    const MethodDescription* methodAccepting(const Call& call) const;

    const std::vector<MethodDescription>& methods() const { return methods_; }

  private:
    std::vector<MethodDescription> methods_;
};

// The reply callback of one call. It sends at most once; later calls are
// ignored.
using ReplyHandler = std::function<void(Value)>;

class ExportedObject {
  public:
    virtual ~ExportedObject() = default;
    // Runs on the connection's serial thread with a call that the interface
    // accepted.
    virtual void invoke(const Call& call, ReplyHandler reply) = 0;
};

}  // namespace dorvan::platform
