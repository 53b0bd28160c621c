#include "store/chunking.h"

#include <array>
#include <atomic>
#include <bit>

namespace zorvane {

namespace {

// Chosen by measurement (bench/chunk_params.cpp, docs/format.md): on text
// edited in the middle, smaller chunks share more but compress worse one by
// one and make more objects.
constexpr ChunkParams kChunkParams{
    .threshold = 1 << 20,
    .min_size = 32 << 10,
    .avg_size = 128 << 10,
    .max_size = 512 << 10,
};

std::atomic<const ChunkParams*> current{&kChunkParams};

// The gear table: 256 values of splitmix64 from seed 0x7a6f7276616e6521
// ("zorvane!"). Fixed for good: other values would cut the same content
// elsewhere and share nothing with what is stored.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x7a6f7276616e6521ULL;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// A mask of the `bits` highest bits: the gear hash mixes its last 64 bytes
// into the high bits, the low ones only see the last few.
constexpr std::uint64_t high_bits(unsigned bits) {
  return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

const ChunkParams& chunk_params() {
  return *current.load(std::memory_order_acquire);
}

std::size_t find_cut(const ChunkParams& params, const unsigned char* data, std::size_t len) {
  if (len <= params.min_size) return len;
  const std::size_t end = len < params.max_size ? len : params.max_size;
  const std::size_t normal = end < params.avg_size ? end : params.avg_size;
  // Normalised chunking: a harder condition before the average size and an
  // easier one after it pulls the sizes towards the average.
  const unsigned bits = static_cast<unsigned>(std::bit_width(params.avg_size) - 1);
  const std::uint64_t strict = high_bits(bits + 2);
  const std::uint64_t loose = high_bits(bits > 2 ? bits - 2 : 1);
  std::uint64_t hash = 0;
  std::size_t i = params.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return end;
}

ScopedChunkParams::ScopedChunkParams(const ChunkParams& params)
    : previous_(current.exchange(new ChunkParams(params), std::memory_order_acq_rel)) {}

ScopedChunkParams::~ScopedChunkParams() {
  delete current.exchange(previous_, std::memory_order_acq_rel);
}

}  // namespace zorvane
