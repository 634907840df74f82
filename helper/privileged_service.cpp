/*
 * Answers one client's request: decode it with HelperPolicy using the stored client user ID, then
 * run the allowed commands in order through the subprocess runner, each with an output cap and a
 * deadline. Just before each kill, the target's live identity is compared with what the client
 * expected. The standard output and standard error of all commands are gathered into two buffers,
 * each capped at one mebibyte. The result always comes back as a dictionary holding status, stdout
 * and stderr.
 */
#include "privileged_service.h"

#include <chrono>

#include "DorvanDomain/subprocess_runner.h"
#include "dorvan/platform/process_information.h"
#include "dorvan/platform/unicode_text.h"
#include "helper_policy.h"

using dorvan::helper::ExpectedProcessIdentity;
using dorvan::helper::HelperPolicy;
using dorvan::platform::Number;
using dorvan::platform::ProcessLookup;
using dorvan::platform::Value;

namespace {

// The output cap handed to the runner for each single command.
constexpr std::int64_t commandOutputLimit = 1048576;
// The cap on each reply stream, summed across all commands in one request.
constexpr std::size_t replyBufferLimit = 1048576;
// The time each command may run before the runner ends it.
constexpr auto commandDeadline = std::chrono::seconds(15);

constexpr const char* policyRefusal = "Privileged request rejected by policy.";
constexpr const char* identityChangedRefusal =
    "Process identity changed before the signal was sent.";
constexpr const char* invalidOutput = "Helper output was not valid UTF-8.";

// Appends one command's output to a reply buffer. The common request has one
// command: its output then becomes the buffer as it is, without a copy of up
// to a whole mebibyte.
void collect(std::string&& output, std::string& buffer) {
    // The whole output is moved only into an empty buffer and only when it fits. Otherwise append
    // copies as much as still fits.
    if (buffer.empty() && output.size() <= replyBufferLimit) {
        buffer = std::move(output);
        return;
    }
    DorvanPrivilegedService::append(output, buffer, replyBufferLimit);
}

}  // namespace

void DorvanPrivilegedService::execute(const Value::Array& request,
                                      std::function<void(Value::Dictionary)> reply) {
    // The reply is sent synchronously, once for each call.
    reply(replyTo(request));
}

// The whole request is judged before the first command runs; then commands
// run in order until the first one that does not end with status 0.
Value::Dictionary DorvanPrivilegedService::replyTo(const Value::Array& request) const {
    // No user database is passed, so decode falls back to the system user database by default.
    const auto commands = HelperPolicy::decode(request, clientUserID_);
    if (!commands) {
        // Status 126 with an empty stdout means the policy refused the request before anything
        // ran.
        return response(126, "", policyRefusal);
    }
    std::string standardOutput;
    std::string standardError;
    std::int32_t status = 0;
    for (const auto& command : *commands) {
        if (command.expectedProcessIdentity) {
            switch (processIdentityStatus(*command.expectedProcessIdentity)) {
                case ProcessIdentityStatus::matches:
                    break;
                // A target that has already exited is skipped without signalling it, and the
                // remaining commands continue.
                case ProcessIdentityStatus::notRunning:
                    continue;
                case ProcessIdentityStatus::changed:
                    // A changed identity ends the whole request with 126, and any output gathered
                    // so far is dropped.
                    return response(126, "", identityChangedRefusal);
            }
        }
        DorvanSubprocessResult result =
            DorvanSubprocessRunner::run(command.executable, command.arguments, commandOutputLimit,
                                        commandDeadline, [] { return false; });
        collect(std::move(result.standardOutput), standardOutput);
        collect(std::move(result.standardError), standardError);
        // The first nonzero status stops the request, and that status becomes the reply status.
        if (result.status != 0) {
            status = result.status;
            break;
        }
        // A command that reports status 0 but did not end by a normal exit is counted as a failure
        // with status 1.
        if (result.termination.kind() != DorvanSubprocessTermination::Kind::exited) {
            status = 1;
            break;
        }
    }
    // The check runs on the capped buffers, so output is judged as it would be sent.
    if (!dorvan::platform::isValidUtf8(standardOutput) ||
        !dorvan::platform::isValidUtf8(standardError)) {
        return response(74, "", invalidOutput);
    }
    return response(status, std::move(standardOutput), std::move(standardError));
}

// A failed lookup counts as changed, so an identity the helper cannot confirm never leads to a
// signal.
DorvanPrivilegedService::ProcessIdentityStatus DorvanPrivilegedService::processIdentityStatus(
    const ExpectedProcessIdentity& identity) {
    const auto observed = dorvan::platform::observeProcess(identity.pid);
    switch (observed.lookup) {
        case ProcessLookup::found:
            break;
        case ProcessLookup::notRunning:
            return ProcessIdentityStatus::notRunning;
        case ProcessLookup::failed:
            return ProcessIdentityStatus::changed;
    }
    const std::string& path = observed.identity.executablePath;
    // The live path must be valid UTF-8 and canonically equal to the expected path, and both
    // start-time fields must match exactly.
    if (!dorvan::platform::isValidUtf8(path) ||
        !dorvan::platform::canonicallyEqual(path, identity.executablePath) ||
        observed.identity.startSeconds != identity.startSeconds ||
        observed.identity.startMicroseconds != identity.startMicroseconds) {
        return ProcessIdentityStatus::changed;
    }
    return ProcessIdentityStatus::matches;
}

void DorvanPrivilegedService::append(std::string_view chunk, std::string& buffer,
                                     std::size_t maximumBytes) {
    // Once the buffer is full, every later chunk is dropped.
    if (buffer.size() >= maximumBytes) {
        return;
    }
    // For example, with 1,048,000 bytes already held and a 1,048,576-byte limit, only the first
    // 576 bytes of a 1,000-byte chunk are kept.
    buffer.append(chunk.substr(0, maximumBytes - buffer.size()));
}

Value::Dictionary DorvanPrivilegedService::response(std::int32_t status, std::string stdout,
                                                    std::string stderr) {
    // Every reply has exactly these three keys, whatever the outcome.
    return Value::Dictionary{{"status", Value(Number::fromSigned(status))},
                             {"stdout", Value(std::move(stdout))},
                             {"stderr", Value(std::move(stderr))}};
}
