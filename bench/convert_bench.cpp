// The in-memory conversions alone, to show that converting the planned
// records costs next to nothing beside copying the file.
#include "fixture.h"
#include "model/model.h"
#include "skin/skin.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace m2lk;

static void convertTypicalModel(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  fixture::bytes in = fixture::buildModel(fixture::modelWithCamerasAtEnd(size, 64));
  conversionPlan plan = planModel({in.data(), modelHeader::kSize}, size);
  fixture::bytes buf(plan.outputSize);
  std::memcpy(buf.data(), in.data(), size);
  for (auto _ : state) {
    // Restore the header: conversion points it at the appended cameras.
    std::memcpy(buf.data(), in.data(), modelHeader::kSize);
    applyPlan(plan, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(convertTypicalModel)->Arg(8 << 20);

static void convertSkinRecords(benchmark::State& state) {
  // A skin that is all records: the worst case for patching.
  const auto records = static_cast<std::int32_t>(state.range(0) / 72);
  fixture::bytes buf = fixture::buildSkin(fixture::wellFormedSkin(records, records, 0, 0));
  conversionPlan plan = planSkin({buf.data(), skinHeader::kSize}, buf.size());
  for (auto _ : state) {
    applyPlan(plan, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(convertSkinRecords)->Arg(1 << 20);

BENCHMARK_MAIN();
