// Arbitrary text as a code requirement: the parser must answer without
// crashing, and a text that does not parse must be satisfied by nobody.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dorvan/platform/code_requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dorvan::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SignatureFacts facts[] = {
        {true, "com.dorvan.desktop", "DORVANTEAM"},
        {true, "com.dorvan.desktop.preview", "DORVANTEAM"},
        {false, "com.dorvan.desktop", "DORVANTEAM"},
        {},
    };
    const std::optional<CodeRequirement> requirement = CodeRequirement::parse(text);
    for (const SignatureFacts& fact : facts) {
        const bool satisfied = requirementIsSatisfied(text, fact);
        if (!requirement && satisfied) {
            __builtin_trap();
        }
        if (requirement && satisfied != requirement->isSatisfiedBy(fact)) {
            __builtin_trap();
        }
    }
    return 0;
}
