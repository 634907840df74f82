// Reads JSON text into the request value type: arrays, objects (text keys),
// strings, signed and unsigned integers, fractions, booleans and null. The
// command-line tool uses it to hand a request to the policy exactly as the
// wire codec would.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dorvan/platform/value.h"

namespace dorvan::client {

struct JsonReading {
    std::optional<platform::Value> value;  // present when the text was JSON
    std::string failure;                   // one line, when it was not
};

// Arrays and objects nested deeper than this are refused: a request needs
// three levels, and the limit keeps deep input from exhausting the stack.
inline constexpr std::size_t maximumJsonNesting = 64;

// Reads exactly one JSON value that fills the whole text (white space around
// it allowed). Integers keep their kind: negative ones are signed, others
// unsigned; numbers with a fraction or exponent, or beyond 64 bits, are
// floating. A repeated object key keeps its last value.
JsonReading readJsonValue(std::string_view text);

}  // namespace dorvan::client
