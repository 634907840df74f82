/*
 * Parses a small requirement language and evaluates it against a SignatureFacts record. The text
 * is first split into tokens that view the input. A recursive-descent Parser then builds a tree of
 * Clause nodes in which "or" binds loosest and "and" next. A primary is a parenthesized group,
 * anchor <word> generic, identifier "<text>", or certificate leaf[subject.OU] = "<text>". An
 * unknown character, a leftover token or nesting past CodeRequirement::maximumNesting makes parse
 * answer nothing, and requirementIsSatisfied treats that as unsatisfied.
 */
#include "dorvan/platform/code_requirement.h"

#include <utility>
#include <vector>

namespace dorvan::platform {

struct CodeRequirement::Clause {
    enum class Kind { anchor, identifier, leafOrganizationalUnit, all, any };

    Kind kind;
    std::string text;                               // identifier or OU value
    std::vector<std::unique_ptr<Clause>> operands;  // for all / any

    // Evaluation short-circuits: all stops at its first unmet operand, and any stops at its first
    // met one. An empty identifier or OU in the facts never matches, whatever text holds.
    bool isSatisfiedBy(const SignatureFacts& facts) const {
        switch (kind) {
            case Kind::anchor:
                return facts.chainsToAnchor;
            case Kind::identifier:
                return !facts.identifier.empty() && facts.identifier == text;
            case Kind::leafOrganizationalUnit:
                return !facts.leafOrganizationalUnit.empty() &&
                       facts.leafOrganizationalUnit == text;
            case Kind::all:
                for (const auto& operand : operands) {
                    if (!operand->isSatisfiedBy(facts)) {
                        return false;
                    }
                }
                return true;
            case Kind::any:
                for (const auto& operand : operands) {
                    if (operand->isSatisfiedBy(facts)) {
                        return true;
                    }
                }
                return false;
        }
        // Reached only for a kind outside the enumeration, and such a clause fails.
        return false;
    }
};

namespace {

struct Token {
    enum class Kind { word, string, open, close, openBracket, closeBracket, equals, end };
    Kind kind;
    // These views point into the text given to tokenize. takeString copies them into the Clause,
    // so the finished tree does not depend on that text.
    std::string_view text;  // the word, or the string without its quotes
};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A string may hold any byte but a quote, a backslash or an ASCII control
// character: escapes are not part of the subset, so a backslash could only
// mean that the author expected a different reading.
bool isStringCharacter(char c) {
    // The unsigned cast lets bytes 0x80 and above, such as UTF-8 sequences, pass; as a signed char
    // they would be negative and be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f && c != '"' && c != '\\';
}

// Splits the text into tokens; nothing when any character fits no token.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (isSpace(c)) {
            ++at;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            const Token::Kind kind = c == '('   ? Token::Kind::open
                                     : c == ')' ? Token::Kind::close
                                     : c == '[' ? Token::Kind::openBracket
                                     : c == ']' ? Token::Kind::closeBracket
                                                : Token::Kind::equals;
            tokens.push_back({kind, text.substr(at, 1)});
            ++at;
        } else if (c == '"') {
            const std::size_t start = at + 1;
            std::size_t end = start;
            while (end < text.size() && isStringCharacter(text[end])) {
                ++end;
            }
            // Refuses an unterminated string, a string stopped by a disallowed character, and the
            // empty string "".
            if (end >= text.size() || text[end] != '"' || end == start) {
                return std::nullopt;
            }
            tokens.push_back({Token::Kind::string, text.substr(start, end - start)});
            at = end + 1;
        } else if (isWordCharacter(c)) {
            // Because '.' is a word character, leaf[subject.OU] yields the word leaf, an open
            // bracket, the single word subject.OU and a close bracket.
            const std::size_t start = at;
            while (at < text.size() && isWordCharacter(text[at])) {
                ++at;
            }
            tokens.push_back({Token::Kind::word, text.substr(start, at - start)});
        } else {
            return std::nullopt;
        }
    }
    // The end token is a sentinel. peek and take stop on it, so the parser never indexes past the
    // vector.
    tokens.push_back({Token::Kind::end, {}});
    return tokens;
}

using ClausePointer = std::unique_ptr<CodeRequirement::Clause>;
using ClauseKind = CodeRequirement::Clause::Kind;

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    ClausePointer parseRequirement() {
        ClausePointer root = parseAny(0);
        // Tokens left after a complete expression are refused: identifier "a" identifier "b"
        // parses the first clause and then fails on the word that follows.
        if (!root || peek().kind != Token::Kind::end) {
            return nullptr;
        }
        return root;
    }

  private:
    const Token& peek() const { return tokens_[position_]; }

    const Token& take() {
        const Token& token = tokens_[position_];
        if (token.kind != Token::Kind::end) {
            ++position_;
        }
        return token;
    }

    bool takeWord(std::string_view word) {
        if (peek().kind == Token::Kind::word && peek().text == word) {
            take();
            return true;
        }
        return false;
    }

    bool takeKind(Token::Kind kind) {
        if (peek().kind == kind) {
            take();
            return true;
        }
        return false;
    }

    std::optional<std::string> takeString() {
        if (peek().kind != Token::Kind::string) {
            return std::nullopt;
        }
        return std::string(take().text);
    }

    static ClausePointer makeClause(ClauseKind kind, std::string text = {}) {
        auto clause = std::make_unique<CodeRequirement::Clause>();
        clause->kind = kind;
        clause->text = std::move(text);
        return clause;
    }

    // One operand, or a list of operands joined by `joiner`, each parsed by
    // `parseOperand`.
    template <typename ParseOperand>
    ClausePointer parseJoined(ClauseKind kind, std::string_view joiner, ParseOperand parseOperand) {
        ClausePointer first = parseOperand();
        if (!first) {
            return nullptr;
        }
        // Without a joiner the operand is returned bare, so every all or any node has two or more
        // operands.
        if (!(peek().kind == Token::Kind::word && peek().text == joiner)) {
            return first;
        }
        ClausePointer joined = makeClause(kind);
        joined->operands.push_back(std::move(first));
        // A joiner followed by something that is not an operand fails the whole parse; the joiner
        // is not dropped.
        while (takeWord(joiner)) {
            ClausePointer next = parseOperand();
            if (!next) {
                return nullptr;
            }
            joined->operands.push_back(std::move(next));
        }
        return joined;
    }

    // Precedence comes from this nesting: a and b or c parses as any(all(a, b), c).
    ClausePointer parseAny(int depth) {
        return parseJoined(ClauseKind::any, "or", [&] { return parseAll(depth); });
    }

    ClausePointer parseAll(int depth) {
        return parseJoined(ClauseKind::all, "and", [&] { return parsePrimary(depth); });
    }

    ClausePointer parsePrimary(int depth) {
        if (takeKind(Token::Kind::open)) {
            // Only parentheses raise depth, because and/or chains are loops rather than recursion.
            // With maximumNesting 2, ((identifier "x")) is accepted and (((identifier "x"))) is
            // refused at the third open parenthesis.
            if (depth + 1 > CodeRequirement::maximumNesting) {
                return nullptr;
            }
            ClausePointer inner = parseAny(depth + 1);
            if (!inner || !takeKind(Token::Kind::close)) {
                return nullptr;
            }
            return inner;
        }
        if (takeWord("anchor")) {
            return parseAnchor();
        }
        if (takeWord("identifier")) {
            std::optional<std::string> value = takeString();
            return value ? makeClause(ClauseKind::identifier, std::move(*value)) : nullptr;
        }
        if (takeWord("certificate")) {
            return parseLeafOrganizationalUnit();
        }
        return nullptr;
    }

    // `anchor <word> generic`: the word names the anchor on the platform the
    // language comes from; here every such clause means the build's anchor.
    ClausePointer parseAnchor() {
        // The middle word may be any word except generic, so anchor x generic is accepted and
        // anchor generic is refused.
        if (peek().kind != Token::Kind::word || peek().text == "generic") {
            return nullptr;
        }
        take();
        return takeWord("generic") ? makeClause(ClauseKind::anchor) : nullptr;
    }

    ClausePointer parseLeafOrganizationalUnit() {
        // The accepted form is certificate leaf[subject.OU] = "text", where parsePrimary has
        // already taken the word certificate.
        if (!takeWord("leaf") || !takeKind(Token::Kind::openBracket) || !takeWord("subject.OU") ||
            !takeKind(Token::Kind::closeBracket) || !takeKind(Token::Kind::equals)) {
            return nullptr;
        }
        std::optional<std::string> value = takeString();
        return value ? makeClause(ClauseKind::leafOrganizationalUnit, std::move(*value)) : nullptr;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

}  // namespace

CodeRequirement::CodeRequirement(std::unique_ptr<Clause> root) : root_(std::move(root)) {}
// The move operations and destructor are defaulted here, where Clause is complete, because
// unique_ptr<Clause> needs the full type to delete it.
CodeRequirement::CodeRequirement(CodeRequirement&&) noexcept = default;
CodeRequirement& CodeRequirement::operator=(CodeRequirement&&) noexcept = default;
CodeRequirement::~CodeRequirement() = default;

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    // The length limit is checked before tokenizing, so oversized text costs no tokenizing or
    // parsing work.
    if (text.size() > maximumLength) {
        return std::nullopt;
    }
    std::optional<std::vector<Token>> tokens = tokenize(text);
    if (!tokens) {
        return std::nullopt;
    }
    Parser parser(std::move(*tokens));
    std::unique_ptr<Clause> root = parser.parseRequirement();
    if (!root) {
        return std::nullopt;
    }
    return CodeRequirement(std::move(root));
}

bool CodeRequirement::isSatisfiedBy(const SignatureFacts& facts) const {
    // root_ is non-null for a requirement made by parse. A moved-from requirement holds a null
    // root and must not be evaluated.
    return root_->isSatisfiedBy(facts);
}

bool requirementIsSatisfied(std::string_view requirement, const SignatureFacts& facts) {
    // The text is parsed afresh on each call, and text that fails to parse is never satisfied.
    const std::optional<CodeRequirement> parsed = CodeRequirement::parse(requirement);
    return parsed && parsed->isSatisfiedBy(facts);
}

}  // namespace dorvan::platform
