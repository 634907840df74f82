// A guarded state machine for one operation at a time. `begin` opens a run
// and hands out its context; exactly one completion carrying that same
// context closes it. Any other completion (a stale context from a superseded
// run, a second completion, a failure of another kind) is refused: it returns
// false and leaves the state exactly as it was, so a late completion can never
// overwrite the current run. Nothing reads the clock and nothing locks: a
// lifecycle is a plain value with one owner, and copies evolve independently.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

#include "DorvanDomain/operation_context.h"
#include "DorvanDomain/operation_failure.h"
#include "DorvanDomain/operation_kind.h"
#include "DorvanDomain/operation_state.h"
#include "DorvanDomain/uuid.h"

template <std::equality_comparable Value>
class DorvanOperationLifecycle {
  public:
    using State = DorvanOperationState<Value>;
    using TimePoint = DorvanOperationContext::TimePoint;

    DorvanOperationLifecycle() = default;

    const State& state() const { return state_; }

    // Starts a run from any state, silently superseding a run in progress;
    // the superseded context is refused from then on.
    DorvanOperationContext begin(DorvanOperationKind operation, TimePoint startedAt,
                                 std::optional<TimePoint> deadline, DorvanUUID id) {
        DorvanOperationContext context(id, operation, startedAt, deadline);
        state_ = State::running(context);
        return context;
    }

    bool succeed(Value value, const DorvanOperationContext& context) {
        if (!accepts(context)) {
            return false;
        }
        state_ = State::succeeded(context, std::move(value));
        return true;
    }

    bool partiallySucceed(Value value, DorvanOperationFailure failure,
                          const DorvanOperationContext& context) {
        if (!accepts(context) || failure.operation() != context.operation()) {
            return false;
        }
        state_ = State::partiallySucceeded(context, std::move(value), std::move(failure));
        return true;
    }

    bool fail(DorvanOperationFailure failure, const DorvanOperationContext& context) {
        if (!accepts(context) || failure.operation() != context.operation()) {
            return false;
        }
        state_ = State::failed(context, std::move(failure));
        return true;
    }

    bool cancel(const DorvanOperationContext& context) {
        if (!accepts(context)) {
            return false;
        }
        state_ = State::cancelled(context);
        return true;
    }

    friend bool operator==(const DorvanOperationLifecycle&,
                           const DorvanOperationLifecycle&) = default;

  private:
    // Only the run in progress can be completed, and only with its own
    // context; idle and terminal states accept nothing.
    bool accepts(const DorvanOperationContext& context) const {
        const auto* running = std::get_if<typename State::Running>(&state_.cases());
        return running != nullptr && running->context == context;
    }

    State state_ = State::idle();
};
