/*
 * Tests parsing of a code requirement expression and its evaluation against SignatureFacts, which
 * the cases order as chained-to-anchor flag, identifier and leaf team. The helper's own
 * requirement must admit exactly the two identifiers under the expected team and anchor. "and"
 * must bind tighter than "or". Any text the parser does not accept in full, including nesting or
 * length past the limits, yields no requirement, and requirementIsSatisfied then refuses every
 * facts value.
 */
#include "dorvan/platform/code_requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace dorvan::platform {
namespace {

// The requirement the helper sets on every connection, as it builds it.
const std::string helperRequirement =
    "anchor apple generic and (identifier \"com.dorvan.desktop\" or identifier "
    "\"com.dorvan.desktop.preview\") and certificate leaf[subject.OU] = \"DORVANTEAM\"";

const SignatureFacts clientFacts{true, "com.dorvan.desktop", "DORVANTEAM"};

struct EvaluationCase {
    const char* name;
    SignatureFacts facts;
    bool satisfied;
};

TEST(CodeRequirementTest, HelperRequirementAdmitsOnlyTheClientAndItsPreview) {
    const std::optional<CodeRequirement> requirement = CodeRequirement::parse(helperRequirement);
    ASSERT_TRUE(requirement.has_value());
    // Identifiers are compared exactly and with case: prefix, suffix and case variants are
    // refused. Value-initialised facts satisfy nothing.
    const EvaluationCase cases[] = {
        {"client", clientFacts, true},
        {"preview build", {true, "com.dorvan.desktop.preview", "DORVANTEAM"}, true},
        {"another identifier", {true, "com.dorvan.other", "DORVANTEAM"}, false},
        {"identifier prefix only", {true, "com.dorvan", "DORVANTEAM"}, false},
        {"identifier with suffix", {true, "com.dorvan.desktop.evil", "DORVANTEAM"}, false},
        {"case differs", {true, "com.dorvan.Desktop", "DORVANTEAM"}, false},
        {"another team", {true, "com.dorvan.desktop", "OTHERTEAM1"}, false},
        {"no team", {true, "com.dorvan.desktop", ""}, false},
        {"not chained to the anchor", {false, "com.dorvan.desktop", "DORVANTEAM"}, false},
        {"nothing established", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requirement->isSatisfiedBy(c.facts), c.satisfied) << c.name;
    }
}

TEST(CodeRequirementTest, AndBindsTighterThanOr) {
    // Worked: this parses as a or (b and anchor), so "a" passes without the anchor while "b" also
    // needs the anchor flag.
    const auto requirement =
        CodeRequirement::parse("identifier \"a\" or identifier \"b\" and anchor x generic");
    ASSERT_TRUE(requirement.has_value());
    EXPECT_TRUE(requirement->isSatisfiedBy({false, "a", ""}));
    EXPECT_FALSE(requirement->isSatisfiedBy({false, "b", ""}));
    EXPECT_TRUE(requirement->isSatisfiedBy({true, "b", ""}));
}

TEST(CodeRequirementTest, MalformedRequirementsRefuseEveryone) {
    // One level past maximumNesting; the layout test accepts exactly maximumNesting, so the bound
    // is inclusive.
    const std::string tooDeep = std::string(CodeRequirement::maximumNesting + 1, '(') +
                                "anchor apple generic" +
                                std::string(CodeRequirement::maximumNesting + 1, ')');
    // Appending maximumLength spaces pushes the text past maximumLength whatever the requirement's
    // own length is.
    const std::string tooLong =
        helperRequirement + std::string(CodeRequirement::maximumLength, ' ');
    // Covers unbalanced or empty parentheses, unsupported clauses (info, entitlement, not, !),
    // unquoted or unterminated strings, empty strings, escaped quotes, tab and embedded NUL inside
    // an identifier, dangling or doubled operators, incomplete anchor and certificate clauses,
    // other certificate fields or positions, stray words and separators.
    const std::string cases[] = {
        "",
        "   ",
        "(anchor apple generic",
        "anchor apple generic)",
        "anchor apple generic and (identifier \"com.dorvan.desktop\"",
        "((anchor apple generic)",
        "()",
        "info[CFBundleVersion] = \"1\"",
        "anchor apple generic and entitlement[\"x\"]",
        "identifier com.dorvan.desktop",
        "identifier \"com.dorvan.desktop",
        "identifier com.dorvan.desktop\"",
        "identifier \"\"",
        "identifier \"com.dorvan\\\"desktop\"",
        "identifier \"com.dorvan\tdesktop\"",
        "anchor apple generic extra",
        helperRequirement + " garbage",
        helperRequirement + " and",
        helperRequirement + " or",
        "and anchor apple generic",
        "anchor apple generic and and identifier \"com.dorvan.desktop\"",
        "anchor generic",
        "anchor apple",
        "anchor apple trusted",
        "certificate leaf[subject.CN] = \"DORVANTEAM\"",
        "certificate root[subject.OU] = \"DORVANTEAM\"",
        "certificate leaf[subject.OU] \"DORVANTEAM\"",
        "certificate leaf subject.OU = \"DORVANTEAM\"",
        "certificate leaf[subject.OU] = DORVANTEAM",
        "not anchor apple generic",
        "! anchor apple generic",
        "anchor apple generic; identifier \"com.dorvan.desktop\"",
        std::string("identifier \"com.dorvan.desktop\0\"", 32),
        tooDeep,
        tooLong,
    };
    // The client's own facts are among these, so the refusal cannot come from the facts; malformed
    // text must fail for every input.
    const SignatureFacts anything[] = {clientFacts, {true, "x", "y"}, {}};
    for (const std::string& text : cases) {
        EXPECT_FALSE(CodeRequirement::parse(text).has_value()) << text;
        for (const SignatureFacts& facts : anything) {
            EXPECT_FALSE(requirementIsSatisfied(text, facts)) << text;
        }
    }
}

TEST(CodeRequirementTest, LayoutAndNestingWithinLimitsParse) {
    // Tabs, newlines and spaces around brackets count as separators, and redundant parentheses
    // change nothing.
    const std::string cases[] = {
        "anchor apple generic",
        "anchor\tapple\ngeneric",
        "((((identifier \"com.dorvan.desktop\"))))",
        "certificate leaf [ subject.OU ] = \"DORVANTEAM\"",
        std::string(CodeRequirement::maximumNesting, '(') + "anchor apple generic" +
            std::string(CodeRequirement::maximumNesting, ')'),
    };
    for (const std::string& text : cases) {
        EXPECT_TRUE(CodeRequirement::parse(text).has_value()) << text;
    }
    // requirementIsSatisfied parses and evaluates in one call, so the same helper text is checked
    // through both entry points.
    EXPECT_TRUE(requirementIsSatisfied(helperRequirement, clientFacts));
}

}  // namespace
}  // namespace dorvan::platform
