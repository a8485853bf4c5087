/*
 * Times HapType's string conversions: parsing each kind's name in turn, parsing a name that is one
 * letter off, and producing the wire code for a cycle of kinds. DoNotOptimize keeps each result
 * live so the call is not dropped.
 */
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qarno::hap::types::HapType;

// Names are built from each Kind index 0 to kCount-1, so position i holds kind i's name.
std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < HapType::kCount; ++i) names.emplace_back(HapType(static_cast<HapType::Kind>(i)).name());
  return names;
}

// Reading a type name from a model file or request.
void BM_HapTypeFromStr(benchmark::State& state) {
  const auto names = all_names();
  std::size_t i = 0;
  for (auto _ : state) {
    auto t = HapType::from_str(names[i]);
    benchmark::DoNotOptimize(t);
    // Wrapping cycles through every name instead of repeating one lookup.
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_HapTypeFromStr);

void BM_HapTypeFromStrMiss(benchmark::State& state) {
  const std::string text = "PowerStatf";
  for (auto _ : state) {
    auto t = HapType::from_str(text);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_HapTypeFromStrMiss);

// Writing the "type" key of every service and characteristic in /accessories.
void BM_HapTypeToCode(benchmark::State& state) {
  // Kinds 0 and 1 are never converted: the index runs 2 to kCount-1, then restarts at 2.
  std::size_t i = 2;
  for (auto _ : state) {
    auto code = HapType(static_cast<HapType::Kind>(i)).to_code();
    benchmark::DoNotOptimize(code);
    if (++i == HapType::kCount) i = 2;
  }
}
BENCHMARK(BM_HapTypeToCode);

}  // namespace
