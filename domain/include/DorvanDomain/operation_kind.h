// The kind of operation a run or a failure belongs to. Each kind has a fixed
// lower-case, hyphen-joined raw value that programs exchange and store, so the
// raw values (not the enumerator names or their numbers) are the stable form:
// parsing accepts exactly a raw value and nothing else, and hashing uses the
// raw value text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

enum class DorvanOperationKind {
    scan,
    processAction,
    launchd,
    helper,
    pairing,
    update,
    policySync,
    persistence,
    tuning,
    export_,  // raw value "export"; the plain word is reserved in C++
    notification,
};

// The raw value of `kind`, e.g. "process-action".
std::string_view rawValue(DorvanOperationKind kind);

// The kind whose raw value is exactly `text` (case-sensitive, untrimmed), or
// no value. Enumerator names such as "processAction" are not raw values.
std::optional<DorvanOperationKind> DorvanOperationKindFromRawValue(std::string_view text);

// Every kind, in declaration order.
std::span<const DorvanOperationKind> DorvanOperationKindAllCases();

template <>
struct std::hash<DorvanOperationKind> {
    std::size_t operator()(DorvanOperationKind kind) const noexcept {
        return std::hash<std::string_view>{}(rawValue(kind));
    }
};
