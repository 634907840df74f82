/*
 * Pins the raw string values of DorvanOperationKind and DorvanOperationFailure::Code: the AllCases
 * lists in declaration order and the round trip from rawValue through the FromRawValue parsers. It
 * also pins exact-match parsing with no fallback, and hashing that equals hashing the raw value.
 */
#include "DorvanDomain/operation_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DorvanDomain/operation_failure.h"

namespace {

using namespace std::string_view_literals;
using Code = DorvanOperationFailure::Code;

// Maps a span of cases of any enum with a rawValue overload to their raw strings, keeping the
// order.
template <class Enum>
std::vector<std::string> rawValuesInOrder(std::span<const Enum> cases) {
    std::vector<std::string> result;
    for (const Enum value : cases) {
        result.emplace_back(rawValue(value));
    }
    return result;
}

// The raw values are what other programs store and exchange; their spelling
// and order are fixed.
TEST(OperationKindTest, AllCasesListsEveryRawValueInDeclarationOrder) {
    const std::vector<std::string> expected = {
        "scan",        "process-action", "launchd", "helper", "pairing",     "update",
        "policy-sync", "persistence",    "tuning",  "export", "notification"};
    // Comparing whole vectors checks spelling, order and count at once: eleven kinds.
    EXPECT_EQ(rawValuesInOrder(DorvanOperationKindAllCases()), expected);
    EXPECT_EQ(DorvanOperationKindAllCases().front(), DorvanOperationKind::scan);
    EXPECT_EQ(DorvanOperationKindAllCases().back(), DorvanOperationKind::notification);
}

TEST(OperationFailureCodeTest, AllCasesListsEveryRawValueInDeclarationOrder) {
    const std::vector<std::string> expected = {
        "timed-out",     "permission-denied", "unsupported", "unavailable", "invalid-input",
        "policy-denied", "capability-denied", "not-found",   "conflict",    "partial",
        "transport",     "authentication",    "integrity",   "storage",     "system",
        "unknown"};
    // Sixteen codes, with unknown last.
    EXPECT_EQ(rawValuesInOrder(DorvanOperationFailureCodeAllCases()), expected);
    EXPECT_EQ(DorvanOperationFailureCodeAllCases().front(), Code::timedOut);
    EXPECT_EQ(DorvanOperationFailureCodeAllCases().back(), Code::unknown);
}

TEST(OperationKindTest, EveryCaseParsesBackFromItsRawValue) {
    // Each raw value must parse back to its own case, which also fails if two cases share a raw
    // value.
    for (const DorvanOperationKind kind : DorvanOperationKindAllCases()) {
        EXPECT_EQ(DorvanOperationKindFromRawValue(rawValue(kind)), kind) << rawValue(kind);
    }
    for (const Code code : DorvanOperationFailureCodeAllCases()) {
        EXPECT_EQ(DorvanOperationFailureCodeFromRawValue(rawValue(code)), code) << rawValue(code);
    }
}

struct KindParseCase {
    std::string_view text;
    std::optional<DorvanOperationKind> expected;
};

TEST(OperationKindTest, FromRawValueAcceptsOnlyTheExactRawValue) {
    // Matching is exact: letter case, the C++ spellings in camel case or with underscores,
    // surrounding blanks, a trailing newline, a prefix and empty text all fail. The sv suffix
    // keeps the embedded NUL as a five-character view; a plain literal would end at the NUL and
    // read as scan.
    const KindParseCase cases[] = {
        {"process-action", DorvanOperationKind::processAction},
        {"export", DorvanOperationKind::export_},
        {"policy-sync", DorvanOperationKind::policySync},
        {"Process-Action", std::nullopt},
        {"PROCESS-ACTION", std::nullopt},
        {"processAction", std::nullopt},
        {"process_action", std::nullopt},
        {"export_", std::nullopt},
        {" scan", std::nullopt},
        {"scan ", std::nullopt},
        {"scan\n", std::nullopt},
        {"scan\0"sv, std::nullopt},
        {"sca", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DorvanOperationKindFromRawValue(c.text), c.expected) << '"' << c.text << '"';
    }
}

struct CodeParseCase {
    std::string_view text;
    std::optional<Code> expected;
};

TEST(OperationFailureCodeTest, FromRawValueAcceptsOnlyTheExactRawValueWithoutFallback) {
    // Text that matches no code gives nullopt rather than Code::unknown, and a full stable code is
    // not accepted as a code.
    const CodeParseCase cases[] = {
        {"unknown", Code::unknown},   {"timed-out", Code::timedOut},
        {"timedOut", std::nullopt},   {"Unknown", std::nullopt},
        {"not-found ", std::nullopt}, {"dorvan.scan.not-found", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DorvanOperationFailureCodeFromRawValue(c.text), c.expected)
            << '"' << c.text << '"';
    }
}

TEST(OperationKindTest, HashesAsItsRawValue) {
    // The hash of each case must equal the hash of its raw value as a string_view, and inserting
    // every kind must leave one set entry per case.
    std::unordered_set<DorvanOperationKind> kinds;
    for (const DorvanOperationKind kind : DorvanOperationKindAllCases()) {
        EXPECT_EQ(std::hash<DorvanOperationKind>{}(kind),
                  std::hash<std::string_view>{}(rawValue(kind)));
        kinds.insert(kind);
    }
    EXPECT_EQ(kinds.size(), DorvanOperationKindAllCases().size());
    for (const Code code : DorvanOperationFailureCodeAllCases()) {
        EXPECT_EQ(std::hash<Code>{}(code), std::hash<std::string_view>{}(rawValue(code)));
    }
}

}  // namespace
