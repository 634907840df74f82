// The helper's work on one request before anything runs: the frame's CBOR
// item decoded into values, the call read from it, and every entry judged by
// the policy. Bytes processed are the frame's payload bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dorvan/platform/message.h"
#include "dorvan/platform/wire_codec.h"
#include "helper_policy.h"
#include "request_builders.h"

namespace {

using dorvan::helper::HelperPolicy;
using dorvan::platform::Call;
using dorvan::platform::Number;
using dorvan::platform::Value;
namespace requests = dorvan::client::requests;

constexpr std::uint32_t clientUserID = 501;

std::vector<std::uint8_t> payloadOf(Value::Array entries) {
    return dorvan::platform::encodeCbor(
        dorvan::platform::encodeCall(Call{"execute:withReply:", {Value(std::move(entries))}}));
}

// An application path in normal form of exactly `bytes` bytes, all ASCII.
std::string applicationPath(std::size_t bytes) {
    const std::string head = "/Applications/";
    const std::string tail = ".app";
    std::string path = head;
    while (path.size() + tail.size() < bytes) {
        const std::size_t left = bytes - tail.size() - path.size();
        path += std::string(std::min<std::size_t>(left, 200), 'a');
        if (path.size() + tail.size() + 1 < bytes) {
            path += '/';
        }
    }
    return path + tail;
}

// The largest request the policy accepts: 128 entries, each quarantining an
// application whose path argument is 4096 bytes long.
Value::Array largestAcceptedEntries() {
    return Value::Array(HelperPolicy::maximumEntries,
                        requests::quarantineBlock(applicationPath(HelperPolicy::maximumPathBytes)));
}

// The same request, except that its last entry names a bundle outside the
// application folders: every entry is judged before the refusal.
Value::Array refusedAtLastEntry() {
    Value::Array entries = largestAcceptedEntries();
    entries.back() = requests::quarantineBlock("/Users/Shared/Tool.app");
    return entries;
}

// The largest frame the decoder reads whole: 128 entries of 32 arguments of
// 4096 bytes each, with the three identity keys (the policy refuses it, but
// the decoder must get through it first).
Value::Array maximalFrameEntries() {
    Value::Array arguments(HelperPolicy::maximumArguments,
                           Value(std::string(HelperPolicy::maximumArgumentBytes, 'a')));
    const Value entry = Value::Dictionary{
        {"executable", Value("/usr/bin/dscacheutil")},
        {"arguments", Value(std::move(arguments))},
        {"expectedExecutablePath", Value(applicationPath(HelperPolicy::maximumPathBytes))},
        {"expectedStartSeconds", Value(Number::fromUnsigned(UINT64_MAX))},
        {"expectedStartMicroseconds", Value(Number::fromUnsigned(UINT64_MAX))}};
    return Value::Array(HelperPolicy::maximumEntries, entry);
}

// What the connection and the service do with a frame's payload before the
// first command runs; answers whether the request was accepted.
bool decodeAndJudge(const std::vector<std::uint8_t>& payload) {
    const auto message = dorvan::platform::decodeCbor(payload);
    const auto call = message ? dorvan::platform::decodeCall(*message) : std::nullopt;
    if (!call || call->arguments.size() != 1 || call->arguments.front().array() == nullptr) {
        return false;
    }
    return HelperPolicy::decode(*call->arguments.front().array(), clientUserID).has_value();
}

void runDecodeAndJudge(benchmark::State& state, const Value::Array& entries, bool accepted) {
    const auto payload = payloadOf(entries);
    if (decodeAndJudge(payload) != accepted) {
        state.SkipWithError("the policy did not judge the request as expected");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeAndJudge(payload));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}

void BM_DecodeAndPolicy_TypicalRequest(benchmark::State& state) {
    runDecodeAndJudge(state, {requests::launchctlDisable("system/com.example.updater")}, true);
}
BENCHMARK(BM_DecodeAndPolicy_TypicalRequest);

void BM_DecodeAndPolicy_LargestAcceptedRequest(benchmark::State& state) {
    runDecodeAndJudge(state, largestAcceptedEntries(), true);
}
BENCHMARK(BM_DecodeAndPolicy_LargestAcceptedRequest)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndPolicy_RefusedAtLastEntry(benchmark::State& state) {
    runDecodeAndJudge(state, refusedAtLastEntry(), false);
}
BENCHMARK(BM_DecodeAndPolicy_RefusedAtLastEntry)->Unit(benchmark::kMicrosecond);

// The policy alone on the values already decoded, to tell its share from the
// CBOR reader's; bytes are still the frame's payload bytes.
void BM_PolicyOnly_LargestAcceptedRequest(benchmark::State& state) {
    const Value::Array entries = largestAcceptedEntries();
    const auto payload = payloadOf(entries);
    if (!HelperPolicy::decode(entries, clientUserID)) {
        state.SkipWithError("the policy refused the largest request");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(HelperPolicy::decode(entries, clientUserID));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_PolicyOnly_LargestAcceptedRequest)->Unit(benchmark::kMicrosecond);

void BM_CborDecode_MaximalFrame(benchmark::State& state) {
    const auto payload = payloadOf(maximalFrameEntries());
    if (payload.size() + dorvan::platform::kFrameHeaderBytes >
            dorvan::platform::kMaximumRequestFrameBytes ||
        !dorvan::platform::decodeCbor(payload)) {
        state.SkipWithError("the maximal frame is not accepted by the decoder");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvan::platform::decodeCbor(payload));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
    state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_CborDecode_MaximalFrame)->Unit(benchmark::kMillisecond);

}  // namespace
