#include "DorvanDomain/operation_kind.h"

#include "raw_value_table.h"

namespace {

constexpr RawValueTable<DorvanOperationKind, 11> kTable({
    "scan",
    "process-action",
    "launchd",
    "helper",
    "pairing",
    "update",
    "policy-sync",
    "persistence",
    "tuning",
    "export",
    "notification",
});

static_assert(kTable.isWellFormed());
// A kind added to the enumeration without a raw value would index past the
// table.
static_assert(static_cast<std::size_t>(DorvanOperationKind::notification) == 10);

}  // namespace

std::string_view rawValue(DorvanOperationKind kind) {
    return kTable.rawValue(kind);
}

std::optional<DorvanOperationKind> DorvanOperationKindFromRawValue(std::string_view text) {
    return kTable.fromRawValue(text);
}

std::span<const DorvanOperationKind> DorvanOperationKindAllCases() {
    return kTable.allCases();
}
