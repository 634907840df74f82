/*
 * Pins DorvanOperationFailure. Its stable code joins a fixed prefix with the raw values of its
 * operation kind and code. Its message and optional recovery reach the error view unchanged, and
 * equality compares operation, code, message and recovery exactly.
 */
#include "DorvanDomain/operation_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace {

using Code = DorvanOperationFailure::Code;
using Kind = DorvanOperationKind;

// Failures are compared, never used as keys.
static_assert(!std::is_default_constructible_v<std::hash<DorvanOperationFailure>>);

struct StableCodeCase {
    Kind operation;
    Code code;
    const char* expected;
};

TEST(OperationFailureTest, StableCodeJoinsTheRawValues) {
    const StableCodeCase cases[] = {
        {Kind::scan, Code::notFound, "dorvan.scan.not-found"},
        {Kind::policySync, Code::invalidInput, "dorvan.policy-sync.invalid-input"},
        {Kind::export_, Code::unknown, "dorvan.export.unknown"},
        {Kind::processAction, Code::timedOut, "dorvan.process-action.timed-out"},
    };
    for (const auto& c : cases) {
        // Message and recovery never enter the stable code, so both constructions must give the
        // same text.
        EXPECT_EQ(DorvanOperationFailure(c.operation, c.code, "").stableCode(), c.expected);
        EXPECT_EQ(DorvanOperationFailure(c.operation, c.code, "other words", "retry").stableCode(),
                  c.expected);
    }
}

// A stable code must name exactly one kind and one code: splitting it at the
// full stops gives the prefix and two raw values that parse back.
TEST(OperationFailureTest, EveryStableCodeSplitsBackIntoItsKindAndCode) {
    // Every kind and code pair is split at its first two full stops: for dorvan.scan.not-found
    // they sit at 6 and 11, so the kind is substr(7, 4), scan, and the code is substr(12),
    // not-found. A third full stop would mean a raw value contains one.
    for (const Kind kind : DorvanOperationKindAllCases()) {
        for (const Code code : DorvanOperationFailureCodeAllCases()) {
            const std::string stable = DorvanOperationFailure(kind, code, "m").stableCode();
            const std::size_t first = stable.find('.');
            const std::size_t second = stable.find('.', first + 1);
            ASSERT_NE(second, std::string::npos) << stable;
            EXPECT_EQ(stable.find('.', second + 1), std::string::npos) << stable;
            EXPECT_EQ(stable.substr(0, first), "dorvan");
            EXPECT_EQ(DorvanOperationKindFromRawValue(stable.substr(first + 1, second - first - 1)),
                      kind);
            EXPECT_EQ(DorvanOperationFailureCodeFromRawValue(stable.substr(second + 1)), code);
        }
    }
}

// Recovery given as empty text stays present and makes the failures unequal, while an absent
// recovery is nullopt. recoverySuggestion mirrors recovery, and the stable code ignores both.
TEST(OperationFailureTest, AbsentAndEmptyRecoveryStayApart) {
    const DorvanOperationFailure absent(Kind::scan, Code::system, "disk gone");
    const DorvanOperationFailure empty(Kind::scan, Code::system, "disk gone", "");

    EXPECT_EQ(absent.recovery(), std::nullopt);
    EXPECT_EQ(absent.recoverySuggestion(), std::nullopt);
    EXPECT_EQ(empty.recovery(), std::optional<std::string>(""));
    EXPECT_EQ(empty.recoverySuggestion(), std::optional<std::string>(""));
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent.stableCode(), empty.stableCode());
}

// errorDescription returns the message verbatim, whether empty or with surrounding blanks and a
// tab, while failureReason and helpAnchor stay nullopt in both cases.
TEST(OperationFailureTest, ErrorViewReportsMessageAndHintOnly) {
    const DorvanOperationFailure silent(Kind::helper, Code::unavailable, "");
    EXPECT_EQ(silent.errorDescription(), std::optional<std::string>(""));
    EXPECT_EQ(silent.failureReason(), std::nullopt);
    EXPECT_EQ(silent.helpAnchor(), std::nullopt);

    const DorvanOperationFailure hinted(Kind::helper, Code::unavailable, "  Helper\tdown ",
                                        "Reinstall");
    EXPECT_EQ(hinted.message(), "  Helper\tdown ");
    EXPECT_EQ(hinted.errorDescription(), std::optional<std::string>("  Helper\tdown "));
    EXPECT_EQ(hinted.recoverySuggestion(), std::optional<std::string>("Reinstall"));
    EXPECT_EQ(hinted.failureReason(), std::nullopt);
    EXPECT_EQ(hinted.helpAnchor(), std::nullopt);
}

struct EqualityCase {
    const char* name;
    DorvanOperationFailure other;
    bool equal;
};

// Each case changes one field from base, down to letter case, a trailing blank or an absent
// recovery, and only the identical one compares equal.
TEST(OperationFailureTest, EqualityComparesAllFourFieldsExactly) {
    const DorvanOperationFailure base(Kind::update, Code::conflict, "Busy", "Wait");
    const EqualityCase cases[] = {
        {"identical", {Kind::update, Code::conflict, "Busy", "Wait"}, true},
        {"other operation", {Kind::tuning, Code::conflict, "Busy", "Wait"}, false},
        {"other code", {Kind::update, Code::partial, "Busy", "Wait"}, false},
        {"message differs only in case", {Kind::update, Code::conflict, "busy", "Wait"}, false},
        {"message with trailing blank", {Kind::update, Code::conflict, "Busy ", "Wait"}, false},
        {"other recovery", {Kind::update, Code::conflict, "Busy", "Later"}, false},
        {"recovery absent", {Kind::update, Code::conflict, "Busy"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base == c.other, c.equal) << c.name;
    }
}

}  // namespace
