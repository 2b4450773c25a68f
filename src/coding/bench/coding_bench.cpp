// Decoding a record from one JSON object of many members, beside nlohmann::json (whose
// objects are maps) parsing the same text. The record's two fields come last, after
// members it does not know, so the whole object is read and searched.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "coding/codable.h"

namespace {

struct Wide {
  std::optional<bool> isInstantBlockActivated;
  std::optional<std::int64_t> level;
  static constexpr auto codingKeys() {
    return std::tuple{coding::field("isInstantBlockActivated", &Wide::isInstantBlockActivated),
                      coding::field("level", &Wide::level)};
  }
};

// {"member_0":0,"member_1":1,...,"is_instant_block_activated":true,"level":7}: about 12
// bytes a member.
const std::string& wideText(std::int64_t members) {
  static std::string text;
  static std::int64_t made = -1;
  if (made != members) {
    text = "{";
    for (std::int64_t i = 0; i < members; ++i)
      text += "\"member_" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("is_instant_block_activated":true,"level":7})";
    made = members;
  }
  return text;
}

void decodeWith(benchmark::State& state, const coding::JSONDecoder& decoder) {
  const std::string& text = wideText(state.range(0));
  for (auto _ : state) {
    auto decoded = decoder.decode<Wide>(std::string_view(text));
    if (!decoded || !decoded->isInstantBlockActivated) state.SkipWithError("the record did not decode");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeWideObject(benchmark::State& state) {
  coding::JSONDecoder decoder;
  decoder.keyDecodingStrategy = coding::KeyDecodingStrategy::convertFromSnakeCase();
  decodeWith(state, decoder);
}
BENCHMARK(BM_DecodeWideObject)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseWideObject(benchmark::State& state) {
  const std::string& text = wideText(state.range(0));
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseWideObject)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
