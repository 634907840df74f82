// Why an operation failed: its kind, a failure category, a message for people
// and an optional recovery hint. `stableCode` ("dorvan.<kind>.<code>") is the
// machine-readable identity of the failure and never depends on the wording of
// the message, so programs match on it rather than on text. A failure is an
// immutable value meant to be returned as the error alternative of a result;
// it is equality-comparable but deliberately not hashable.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "DorvanDomain/operation_kind.h"

class DorvanOperationFailure {
  public:
    enum class Code {
        timedOut,
        permissionDenied,
        unsupported,
        unavailable,
        invalidInput,
        policyDenied,
        capabilityDenied,
        notFound,
        conflict,
        partial,
        transport,
        authentication,
        integrity,
        storage,
        system,
        unknown,
    };

    // Stores the four values unchanged; nothing is validated, an empty
    // message is allowed, and a left-out recovery means "no hint".
    DorvanOperationFailure(DorvanOperationKind operation, Code code, std::string message,
                           std::optional<std::string> recovery = std::nullopt)
        : operation_(operation),
          code_(code),
          message_(std::move(message)),
          recovery_(std::move(recovery)) {}

    DorvanOperationKind operation() const { return operation_; }
    Code code() const { return code_; }
    const std::string& message() const { return message_; }
    // Absent and empty are different: an empty hint is still a hint.
    const std::optional<std::string>& recovery() const { return recovery_; }

    // "dorvan." + raw value of the kind + "." + raw value of the code,
    // built on every call.
    std::string stableCode() const;

    // The error-reporting view: the description is always the message (even
    // when empty), the suggestion is the recovery hint; there is no separate
    // reason or help anchor.
    std::optional<std::string> errorDescription() const { return message_; }
    std::optional<std::string> recoverySuggestion() const { return recovery_; }
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    friend bool operator==(const DorvanOperationFailure&, const DorvanOperationFailure&) = default;

  private:
    DorvanOperationKind operation_;
    Code code_;
    std::string message_;
    std::optional<std::string> recovery_;
};

// The raw value of `code`, e.g. "timed-out".
std::string_view rawValue(DorvanOperationFailure::Code code);

// The code whose raw value is exactly `text`, or no value. There is no
// fallback: an unrecognised text is not `unknown`.
std::optional<DorvanOperationFailure::Code> DorvanOperationFailureCodeFromRawValue(
    std::string_view text);

// Every code, in declaration order.
std::span<const DorvanOperationFailure::Code> DorvanOperationFailureCodeAllCases();

template <>
struct std::hash<DorvanOperationFailure::Code> {
    std::size_t operator()(DorvanOperationFailure::Code code) const noexcept {
        return std::hash<std::string_view>{}(rawValue(code));
    }
};
