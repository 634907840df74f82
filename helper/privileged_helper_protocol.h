// The helper's exported interface: one method, execute:withReply:, taking the
// request array and answering one reply dictionary.
#pragma once

#include <functional>

#include "dorvan/platform/exported_interface.h"
#include "dorvan/platform/value.h"

class DorvanPrivilegedHelperProtocol : public dorvan::platform::ExportedObject {
  public:
    static constexpr const char* kExecuteMethod = "execute:withReply:";

    // The interface built from this protocol alone: execute:withReply: with
    // one array argument and a reply of one dictionary.
    static dorvan::platform::ExportedInterface interface();

    virtual void execute(const dorvan::platform::Value::Array& request,
                         std::function<void(dorvan::platform::Value::Dictionary)> reply) = 0;

    // Routes a call the interface accepted to execute().
    void invoke(const dorvan::platform::Call& call, dorvan::platform::ReplyHandler reply) final;
};
