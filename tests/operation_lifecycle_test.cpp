/*
 * Exercises DorvanOperationLifecycle<std::string>, which is idle until begin returns a context and
 * makes it running. While running, it accepts one completion (succeed, partiallySucceed, fail or
 * cancel) and moves to the matching terminal state. A completion counts only when its context
 * equals the running one in every field and any failure's kind matches the context's operation. A
 * later begin replaces any state, and a refused completion returns false and changes nothing.
 */
#include "DorvanDomain/operation_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace {

using namespace std::chrono_literals;
using Kind = DorvanOperationKind;
using Code = DorvanOperationFailure::Code;
using Lifecycle = DorvanOperationLifecycle<std::string>;
using State = Lifecycle::State;
using TimePoint = DorvanOperationContext::TimePoint;

// A fixed start keeps contexts reproducible; offsets such as kStart + 5s build the deadlines.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

DorvanUUID uuid(const char* text) {
    // Dereferences the parse result unchecked, so only well-formed UUID text may be passed.
    return *DorvanUUID::parse(text);
}

const DorvanUUID kFirstID = uuid("11111111-1111-4111-8111-111111111111");
const DorvanUUID kSecondID = uuid("22222222-2222-4222-8222-222222222222");

DorvanOperationFailure failureOf(Kind kind) {
    // Code and message are fixed, so two of these failures differ exactly when their kinds do.
    return DorvanOperationFailure(kind, Code::partial, "Some items were skipped.");
}

// Each completion, with a failure of the context's own kind where one is
// needed, so that only the context decides whether it is accepted.
struct Completion {
    const char* name;
    std::function<bool(Lifecycle&, const DorvanOperationContext&)> apply;
};

// These four completions, in this order, feed the loops below;
// EachCompletionLeadsToItsTerminalState pairs them by index with its expected states.
const Completion kCompletions[] = {
    {"succeed", [](Lifecycle& l, const DorvanOperationContext& c) { return l.succeed("ok", c); }},
    {"partiallySucceed",
     [](Lifecycle& l, const DorvanOperationContext& c) {
         return l.partiallySucceed("some", failureOf(c.operation()), c);
     }},
    {"fail", [](Lifecycle& l,
                const DorvanOperationContext& c) { return l.fail(failureOf(c.operation()), c); }},
    {"cancel", [](Lifecycle& l, const DorvanOperationContext& c) { return l.cancel(c); }},
};

TEST(OperationLifecycleTest, NewLifecycleIsIdleAndRefusesEveryCompletion) {
    Lifecycle lifecycle;
    EXPECT_EQ(lifecycle.state(), State::idle());
    EXPECT_FALSE(lifecycle.state().isRunning());
    EXPECT_FALSE(lifecycle.state().isTerminal());
    EXPECT_EQ(lifecycle.state().context(), std::nullopt);

    const DorvanOperationContext context(kFirstID, Kind::scan, kStart, std::nullopt);
    // With no run begun, every completion is refused and the state stays idle.
    for (const Completion& completion : kCompletions) {
        EXPECT_FALSE(completion.apply(lifecycle, context)) << completion.name;
        EXPECT_EQ(lifecycle.state(), State::idle()) << completion.name;
    }
}

TEST(OperationLifecycleTest, BeginHandsOutTheContextOfTheRunningState) {
    Lifecycle lifecycle;
    // begin takes kind, start, optional deadline and identifier, and returns them in a context
    // ordered as identifier, kind, start and deadline.
    const auto context = lifecycle.begin(Kind::launchd, kStart, kStart + 5s, kFirstID);
    EXPECT_EQ(context, DorvanOperationContext(kFirstID, Kind::launchd, kStart, kStart + 5s));
    EXPECT_EQ(lifecycle.state(), State::running(context));
    EXPECT_TRUE(lifecycle.state().isRunning());
    EXPECT_FALSE(lifecycle.state().isTerminal());
    EXPECT_EQ(lifecycle.state().context(), context);
}

TEST(OperationLifecycleTest, EachCompletionLeadsToItsTerminalState) {
    const DorvanOperationContext context(kFirstID, Kind::update, kStart, std::nullopt);
    const State expected[] = {
        State::succeeded(context, "ok"),
        State::partiallySucceeded(context, "some", failureOf(Kind::update)),
        State::failed(context, failureOf(Kind::update)),
        State::cancelled(context),
    };
    // Index i of kCompletions must lead to expected[i]; each run begins with the same fields as
    // context, so context is accepted as equal.
    for (std::size_t index = 0; index < std::size(kCompletions); ++index) {
        Lifecycle lifecycle;
        lifecycle.begin(Kind::update, kStart, std::nullopt, kFirstID);
        EXPECT_TRUE(kCompletions[index].apply(lifecycle, context)) << kCompletions[index].name;
        EXPECT_EQ(lifecycle.state(), expected[index]) << kCompletions[index].name;
        EXPECT_TRUE(lifecycle.state().isTerminal());
        EXPECT_FALSE(lifecycle.state().isRunning());
        EXPECT_EQ(lifecycle.state().context(), context);
    }
}

TEST(OperationLifecycleTest, PartialSuccessKeepsValueAndFailureTogether) {
    Lifecycle lifecycle;
    const auto context = lifecycle.begin(Kind::export_, kStart, std::nullopt, kFirstID);
    const DorvanOperationFailure failure(Kind::export_, Code::storage, "Two files unreadable.",
                                         "Check permissions.");
    ASSERT_TRUE(lifecycle.partiallySucceed("18 of 20", failure, context));

    // cases() exposes the state's variant, so get_if reaches the partially succeeded payload and
    // its three fields.
    const auto* partial = std::get_if<State::PartiallySucceeded>(&lifecycle.state().cases());
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->context, context);
    EXPECT_EQ(partial->value, "18 of 20");
    EXPECT_EQ(partial->failure, failure);
}

TEST(OperationLifecycleTest, EveryCompletionIsAcceptedAtMostOncePerRun) {
    // All 16 ordered pairs: once the first completion is accepted, the second is refused, even
    // when it is the same one, and the terminal state is untouched.
    for (const Completion& first : kCompletions) {
        for (const Completion& second : kCompletions) {
            Lifecycle lifecycle;
            const auto context = lifecycle.begin(Kind::scan, kStart, std::nullopt, kFirstID);
            ASSERT_TRUE(first.apply(lifecycle, context)) << first.name;
            const State terminal = lifecycle.state();
            EXPECT_FALSE(second.apply(lifecycle, context)) << first.name << ", " << second.name;
            EXPECT_EQ(lifecycle.state(), terminal) << first.name << ", " << second.name;
        }
    }
}

TEST(OperationLifecycleTest, SecondBeginMakesTheFirstContextStale) {
    for (const Completion& completion : kCompletions) {
        Lifecycle lifecycle;
        const auto stale = lifecycle.begin(Kind::scan, kStart, std::nullopt, kFirstID);
        // A second begin while running replaces the run: the first context, with another
        // identifier, is refused, and the current one is then accepted.
        const auto current = lifecycle.begin(Kind::scan, kStart, std::nullopt, kSecondID);
        EXPECT_FALSE(completion.apply(lifecycle, stale)) << completion.name;
        EXPECT_EQ(lifecycle.state(), State::running(current)) << completion.name;
        EXPECT_TRUE(completion.apply(lifecycle, current)) << completion.name;
        EXPECT_EQ(lifecycle.state().context(), current) << completion.name;
    }
}

TEST(OperationLifecycleTest, BeginWithIdenticalFieldsYieldsAnEqualAcceptedContext) {
    Lifecycle lifecycle;
    const auto first = lifecycle.begin(Kind::pairing, kStart, kStart + 1s, kFirstID);
    // Contexts are matched by value, so an identical second begin yields an equal context and the
    // first one is still accepted.
    const auto second = lifecycle.begin(Kind::pairing, kStart, kStart + 1s, kFirstID);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(lifecycle.succeed("paired", first));
}

struct ForeignContextCase {
    const char* name;
    DorvanOperationContext context;
};

TEST(OperationLifecycleTest, ContextDifferingInAnyOneFieldIsRefused) {
    const TimePoint deadline = kStart + 30s;
    // Each context differs from the running one in one field only, down to a single clock tick on
    // start or deadline, or a missing deadline. Every completion must be refused and the run stay
    // running.
    const ForeignContextCase cases[] = {
        {"other identifier", {kSecondID, Kind::tuning, kStart, deadline}},
        {"other kind", {kFirstID, Kind::update, kStart, deadline}},
        {"start one tick later",
         {kFirstID, Kind::tuning, kStart + TimePoint::duration(1), deadline}},
        {"deadline absent", {kFirstID, Kind::tuning, kStart, std::nullopt}},
        {"deadline one tick later",
         {kFirstID, Kind::tuning, kStart, deadline + TimePoint::duration(1)}},
    };
    for (const auto& c : cases) {
        for (const Completion& completion : kCompletions) {
            Lifecycle lifecycle;
            const auto running = lifecycle.begin(Kind::tuning, kStart, deadline, kFirstID);
            EXPECT_FALSE(completion.apply(lifecycle, c.context))
                << c.name << ", " << completion.name;
            EXPECT_EQ(lifecycle.state(), State::running(running))
                << c.name << ", " << completion.name;
        }
    }

    // In the reverse case, a run begun without a deadline refuses a context that has one.
    Lifecycle withoutDeadline;
    withoutDeadline.begin(Kind::tuning, kStart, std::nullopt, kFirstID);
    EXPECT_FALSE(withoutDeadline.cancel({kFirstID, Kind::tuning, kStart, deadline}));
    EXPECT_TRUE(withoutDeadline.state().isRunning());
}

TEST(OperationLifecycleTest, FailureOfAnotherKindIsRefusedAndTheRunKeepsRunning) {
    Lifecycle lifecycle;
    const auto context = lifecycle.begin(Kind::policySync, kStart, std::nullopt, kFirstID);

    // fail and partiallySucceed both refuse a failure whose kind differs from the context's
    // operation, and the run stays running; the matching kind is then accepted.
    EXPECT_FALSE(lifecycle.fail(failureOf(Kind::persistence), context));
    EXPECT_FALSE(lifecycle.partiallySucceed("half", failureOf(Kind::persistence), context));
    EXPECT_EQ(lifecycle.state(), State::running(context));

    EXPECT_TRUE(lifecycle.fail(failureOf(Kind::policySync), context));
    EXPECT_EQ(lifecycle.state(), State::failed(context, failureOf(Kind::policySync)));
}

TEST(OperationLifecycleTest, BeginAfterATerminalStateStartsANewRun) {
    Lifecycle lifecycle;
    const auto old = lifecycle.begin(Kind::helper, kStart, std::nullopt, kFirstID);
    ASSERT_TRUE(lifecycle.fail(failureOf(Kind::helper), old));

    // After a terminal state, begin starts a new run, and the old context, with another identifier
    // and start, no longer matches.
    const auto fresh = lifecycle.begin(Kind::helper, kStart + 1min, std::nullopt, kSecondID);
    EXPECT_EQ(lifecycle.state(), State::running(fresh));
    EXPECT_FALSE(lifecycle.cancel(old));
    EXPECT_TRUE(lifecycle.cancel(fresh));
}

// The lifecycle never reads the clock: the deadline is only carried.
TEST(OperationLifecycleTest, RunPastItsDeadlineCanStillSucceed) {
    Lifecycle lifecycle;
    const TimePoint now = std::chrono::system_clock::now();
    // Both start and deadline lie in the past, the deadline an hour ago, yet succeed is accepted.
    const auto context = lifecycle.begin(Kind::scan, now - 2h, now - 1h, kFirstID);
    EXPECT_TRUE(lifecycle.state().isRunning());
    EXPECT_TRUE(lifecycle.succeed("late", context));
}

TEST(OperationLifecycleTest, CopiesEvolveIndependently) {
    Lifecycle original;
    const auto context = original.begin(Kind::notification, kStart, std::nullopt, kFirstID);
    // The copy starts equal, then the original succeeds while the copy stays running and can still
    // be cancelled with the same context.
    Lifecycle copy = original;
    EXPECT_EQ(copy, original);

    ASSERT_TRUE(original.succeed("sent", context));
    EXPECT_EQ(copy.state(), State::running(context));

    ASSERT_TRUE(copy.cancel(context));
    EXPECT_EQ(original.state(), State::succeeded(context, "sent"));
    EXPECT_EQ(copy.state(), State::cancelled(context));
    EXPECT_NE(copy, original);
}

TEST(OperationStateTest, EqualityComparesCaseThenPayload) {
    const DorvanOperationContext context(kFirstID, Kind::scan, kStart, std::nullopt);
    // States of different cases are unequal even with the same context; within one case the
    // payload decides, here the value text or the failure's message.
    EXPECT_EQ(State::idle(), State::idle());
    EXPECT_NE(State::running(context), State::cancelled(context));
    EXPECT_NE(State::succeeded(context, "a"), State::succeeded(context, "b"));
    EXPECT_NE(State::partiallySucceeded(context, "a", failureOf(Kind::scan)),
              State::partiallySucceeded(
                  context, "a", DorvanOperationFailure(Kind::scan, Code::partial, "Other.")));
}

}  // namespace
