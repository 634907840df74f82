// The service object of one admitted connection: carries out execute:withReply:
// for a client whose effective user ID was fixed at admission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expected_process_identity.h"
#include "privileged_helper_protocol.h"

class DorvanPrivilegedService final : public DorvanPrivilegedHelperProtocol {
  public:
    enum class ProcessIdentityStatus {
        matches,     // same executable path and start time: the signal may go out
        notRunning,  // no such process any more: nothing to signal
        changed,     // anything else: the pid may now name another process
    };

    explicit DorvanPrivilegedService(std::uint32_t clientUserID) : clientUserID_(clientUserID) {}

    std::uint32_t clientUserID() const { return clientUserID_; }

    // Calls `reply` exactly once, before returning, on every path.
    void execute(const dorvan::platform::Value::Array& request,
                 std::function<void(dorvan::platform::Value::Dictionary)> reply) override;

    // Compares the live process with what the client observed: path first
    // (canonically equal text), then start seconds, then microseconds.
    static ProcessIdentityStatus processIdentityStatus(
        const dorvan::helper::ExpectedProcessIdentity& identity);

    // Appends the leading bytes of `chunk` that still fit under `maximumBytes`.
    static void append(std::string_view chunk, std::string& buffer, std::size_t maximumBytes);

    // {"status": status, "stdout": stdout, "stderr": stderr}.
    static dorvan::platform::Value::Dictionary response(std::int32_t status, std::string stdout,
                                                        std::string stderr);

  private:
    dorvan::platform::Value::Dictionary replyTo(
        const dorvan::platform::Value::Array& request) const;

    const std::uint32_t clientUserID_;
};
