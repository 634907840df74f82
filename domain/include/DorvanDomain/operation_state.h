// The state of one run: idle before any run, running, or one of the four
// terminal outcomes, each carrying the run's context and what the run
// produced. `Value` is what a successful run yields. The state is a plain
// value; inspect it with the three properties or visit `cases()`.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "DorvanDomain/operation_context.h"
#include "DorvanDomain/operation_failure.h"

template <std::equality_comparable Value>
class DorvanOperationState {
  public:
    struct Running {
        DorvanOperationContext context;
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct Succeeded {
        DorvanOperationContext context;
        Value value;
        friend bool operator==(const Succeeded&, const Succeeded&) = default;
    };
    // Finished with a usable value and a failure describing what is missing.
    struct PartiallySucceeded {
        DorvanOperationContext context;
        Value value;
        DorvanOperationFailure failure;
        friend bool operator==(const PartiallySucceeded&, const PartiallySucceeded&) = default;
    };
    struct Failed {
        DorvanOperationContext context;
        DorvanOperationFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Cancelled {
        DorvanOperationContext context;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };

    using Cases = std::variant<Running, Succeeded, PartiallySucceeded, Failed, Cancelled, Idle>;

    static DorvanOperationState running(DorvanOperationContext context) {
        return DorvanOperationState(Running{std::move(context)});
    }
    static DorvanOperationState succeeded(DorvanOperationContext context, Value value) {
        return DorvanOperationState(Succeeded{std::move(context), std::move(value)});
    }
    static DorvanOperationState partiallySucceeded(DorvanOperationContext context, Value value,
                                                   DorvanOperationFailure failure) {
        return DorvanOperationState(
            PartiallySucceeded{std::move(context), std::move(value), std::move(failure)});
    }
    static DorvanOperationState failed(DorvanOperationContext context,
                                       DorvanOperationFailure failure) {
        return DorvanOperationState(Failed{std::move(context), std::move(failure)});
    }
    static DorvanOperationState cancelled(DorvanOperationContext context) {
        return DorvanOperationState(Cancelled{std::move(context)});
    }
    static DorvanOperationState idle() { return DorvanOperationState(Idle{}); }

    const Cases& cases() const { return cases_; }

    bool isRunning() const { return std::holds_alternative<Running>(cases_); }

    bool isTerminal() const { return !isRunning() && !std::holds_alternative<Idle>(cases_); }

    // The run's context in every state but idle.
    std::optional<DorvanOperationContext> context() const {
        return std::visit(
            [](const auto& state) -> std::optional<DorvanOperationContext> {
                if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Idle>) {
                    return std::nullopt;
                } else {
                    return state.context;
                }
            },
            cases_);
    }

    // Same case and equal payloads, element by element.
    friend bool operator==(const DorvanOperationState&, const DorvanOperationState&) = default;

  private:
    explicit DorvanOperationState(Cases cases) : cases_(std::move(cases)) {}

    Cases cases_;
};
