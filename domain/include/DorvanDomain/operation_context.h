// Identifies one run of an operation: a fresh identifier, the kind of
// operation, when the caller started it and, optionally, when it is due to
// end. A lifecycle accepts the completion of a run only with a context equal
// in all four fields to the one its `begin` handed out, so a context left over
// from a superseded run cannot complete the current one. The times are carried
// for the caller; nothing here reads the clock.
#pragma once

#include <chrono>
#include <optional>

#include "DorvanDomain/operation_kind.h"
#include "DorvanDomain/uuid.h"

class DorvanOperationContext {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    DorvanOperationContext(DorvanUUID id, DorvanOperationKind operation, TimePoint startedAt,
                           std::optional<TimePoint> deadline)
        : id_(id), operation_(operation), startedAt_(startedAt), deadline_(deadline) {}

    const DorvanUUID& id() const { return id_; }
    DorvanOperationKind operation() const { return operation_; }
    TimePoint startedAt() const { return startedAt_; }
    const std::optional<TimePoint>& deadline() const { return deadline_; }

    // Exact comparison of all four fields; an absent deadline never equals a
    // present one. Deliberately not hashable.
    friend bool operator==(const DorvanOperationContext&, const DorvanOperationContext&) = default;

  private:
    DorvanUUID id_;
    DorvanOperationKind operation_;
    TimePoint startedAt_;
    std::optional<TimePoint> deadline_;
};
