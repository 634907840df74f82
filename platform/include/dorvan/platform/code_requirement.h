// The subset of the code-requirement language that the helper uses to name the
// one client it serves:
//
//   requirement := clause-or
//   clause-or   := clause-and ("or" clause-and)*
//   clause-and  := primary ("and" primary)*
//   primary     := "(" clause-or ")"
//                | "anchor" WORD "generic"
//                | "identifier" STRING
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//
// `and` binds tighter than `or`. STRING is a double-quoted, non-empty text
// without backslashes, quotes or control characters. `anchor <word> generic`
// means that the signer's certificate chain verifies to the build's one trust
// anchor, whatever the word. A text that is not exactly this grammar does not
// parse, and a requirement that does not parse is satisfied by nobody.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorvan::platform {

// What a verified code signature establishes about its signer.
struct SignatureFacts {
    bool chainsToAnchor = false;
    std::string identifier;
    std::string leafOrganizationalUnit;
};

class CodeRequirement {
  public:
    // Longest requirement text and deepest parenthesis nesting accepted; both
    // bound the parser's work on hostile text.
    static constexpr std::size_t maximumLength = 4096;
    static constexpr int maximumNesting = 16;

    static std::optional<CodeRequirement> parse(std::string_view text);

    bool isSatisfiedBy(const SignatureFacts& facts) const;

    struct Clause;

    CodeRequirement(CodeRequirement&&) noexcept;
    CodeRequirement& operator=(CodeRequirement&&) noexcept;
    ~CodeRequirement();

  private:
    explicit CodeRequirement(std::unique_ptr<Clause> root);

    std::unique_ptr<Clause> root_;
};

// Parses and evaluates in one step: false for a requirement that does not
// parse.
bool requirementIsSatisfied(std::string_view requirement, const SignatureFacts& facts);

}  // namespace dorvan::platform
