// Cost of the status page's QR image: the symbol alone, and the PNG the UI server sends.
#include <benchmark/benchmark.h>

#include <string>

#include "qr/qr.h"

namespace {

// A typical join address (36 bytes: byte mode, version 3).
const std::string kJoin = "https://relay.sarvonel.com/K7M2-QX9P";

void BM_Encode(benchmark::State& state) {
  for (auto _ : state) {
    auto grid = sv::qr::Encode(kJoin);
    if (!grid.ok()) state.SkipWithError(grid.error().message().c_str());
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_Encode);

void BM_PNG(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = sv::qr::PNG(kJoin, scale);
    if (!png.ok()) {
      state.SkipWithError(png.error().message().c_str());
      break;
    }
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PNG)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
