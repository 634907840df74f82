/*
 * Maps each failure code to its raw value through a table indexed by the enumerator. Parsing and
 * the list of all codes use the same table, and stable codes are built from the raw values of the
 * kind and the code.
 */
#include "DorvanDomain/operation_failure.h"

#include "raw_value_table.h"

namespace {

using Code = DorvanOperationFailure::Code;

constexpr RawValueTable<Code, 16> kTable({
    "timed-out",
    "permission-denied",
    "unsupported",
    "unavailable",
    "invalid-input",
    "policy-denied",
    "capability-denied",
    "not-found",
    "conflict",
    "partial",
    "transport",
    "authentication",
    "integrity",
    "storage",
    "system",
    "unknown",
});

// Checked at compile time: every raw value is lower-case words joined by single hyphens, and none
// repeats, so parsing a raw value finds exactly one code.
static_assert(kTable.isWellFormed());
// A code added to the enumeration without a raw value would index past the
// table.
static_assert(static_cast<std::size_t>(Code::unknown) == 15);

}  // namespace

std::string_view rawValue(Code code) {
    return kTable.rawValue(code);
}

std::optional<Code> DorvanOperationFailureCodeFromRawValue(std::string_view text) {
    return kTable.fromRawValue(text);
}

std::span<const Code> DorvanOperationFailureCodeAllCases() {
    return kTable.allCases();
}

// For kind processAction and code timedOut this yields "dorvan.process-action.timed-out".
std::string DorvanOperationFailure::stableCode() const {
    std::string result = "dorvan.";
    result += rawValue(operation_);
    result += '.';
    result += rawValue(code_);
    return result;
}
