// Collecting a child's output: one run's worth (the 1 MiB limit) appended in
// chunks of the runner's read size and of a small pipe write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "DorvanDomain/bounded_command_output.h"

namespace {

constexpr std::int64_t outputLimit = 1048576;

void BM_BoundedCommandOutput_Append(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 'o');
    for (auto _ : state) {
        auto made = DorvanBoundedCommandOutput::make(outputLimit);
        auto& output = std::get<DorvanBoundedCommandOutput>(made);
        for (std::int64_t appended = 0; appended < outputLimit; appended += state.range(0)) {
            output.append(chunk, DorvanCommandOutputStream::standardOutput);
        }
        benchmark::DoNotOptimize(output.standardOutput().data());
    }
    state.SetBytesProcessed(state.iterations() * outputLimit);
}
BENCHMARK(BM_BoundedCommandOutput_Append)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
