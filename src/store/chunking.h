// Content-defined chunking of large file contents.
//
// A content from `threshold` bytes up is stored as chunks whose boundaries
// follow the bytes themselves (a gear rolling hash with normalised chunk
// sizes, as FastCDC describes it): inserting or deleting a few bytes moves
// only the boundaries around the edit, so the next version of a large file
// shares every chunk but the few it touched.
//
// The cut points depend on the parameters and the gear table alone; both are
// fixed (docs/format.md), so two snapshots of one content cut it the same
// way, in this process and the next. Tests swap in small parameters with
// ScopedChunkParams so their fixtures stay small.
// Thread safety: chunk_params and find_cut may be called from any thread;
// ScopedChunkParams is for tests, made while no snapshot runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane {

struct ChunkParams {
  std::uint64_t threshold = 0;  // contents from this size up are chunked
  std::uint32_t min_size = 0;   // no boundary before this many bytes
  std::uint32_t avg_size = 0;   // the size boundaries aim at (a power of two)
  std::uint32_t max_size = 0;   // a boundary at this size whatever the content
};

// The parameters this program writes with (see kChunkParams in chunking.cpp).
const ChunkParams& chunk_params();

// The length of the first chunk of `data`: `len` when it holds no more than
// min_size bytes, otherwise a boundary found in
// (min_size, min(len, max_size)], or that upper end. `data` holds either at
// least max_size bytes or the rest of the content.
std::size_t find_cut(const ChunkParams& params, const unsigned char* data, std::size_t len);

// Replaces the parameters while it lives (tests only).
class ScopedChunkParams {
 public:
  explicit ScopedChunkParams(const ChunkParams& params);
  ~ScopedChunkParams();
  ScopedChunkParams(const ScopedChunkParams&) = delete;
  ScopedChunkParams& operator=(const ScopedChunkParams&) = delete;

 private:
  const ChunkParams* previous_;
};

}  // namespace zorvane
