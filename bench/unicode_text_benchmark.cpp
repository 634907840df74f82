// The policy's control-character test on a longest argument (4096 bytes):
// ASCII text is decided byte by byte, other text scalar by scalar.
#include <benchmark/benchmark.h>

#include <string>

#include "helper_policy.h"

namespace {

using dorvan::helper::HelperPolicy;

// `unit` repeated until the text holds at least `bytes` bytes.
std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        text += unit;
    }
    return text;
}

void runContainsControlCharacters(benchmark::State& state, const std::string& text) {
    if (HelperPolicy::containsControlCharacters(text)) {
        state.SkipWithError("the text holds a control character");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(HelperPolicy::containsControlCharacters(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ContainsControlCharacters_Ascii(benchmark::State& state) {
    runContainsControlCharacters(state, repeated("/Applications/Editor.app/Contents", 4096));
}
BENCHMARK(BM_ContainsControlCharacters_Ascii);

// Two-, three- and four-byte scalars: Latin, CJK and an emoji.
void BM_ContainsControlCharacters_NonAscii(benchmark::State& state) {
    runContainsControlCharacters(state, repeated("\u00e9t\u00e9 \u6587\u5b57 \U0001F600 ", 4096));
}
BENCHMARK(BM_ContainsControlCharacters_NonAscii);

}  // namespace
