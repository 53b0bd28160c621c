// Measures chunking parameters on a file's versions: for each candidate, the
// bytes a store holds for all versions (each distinct chunk compressed once at
// zstd level 3, plus the lists) and the time to cut and compress.
//
//   bench/chunk_params.sh FILE...   (the versions, oldest first)
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/chunking.h"
#include "store/objects.h"

using namespace zorvane;

// Reads each argument whole into memory, prints a baseline with each version compressed alone,
// then tries twelve settings: six average sizes, each with a minimum of a quarter and of a half.
// For a setting it walks the versions in order, takes the next chunk's length from find_cut, and
// adds its compressed size only when its hash is new. The hash set starts empty for each setting,
// so the rows are independent.
int main(int argc, char** argv) {
  std::vector<std::string> versions;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    versions.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t whole = 0;
  for (const auto& v : versions)
    whole += ZSTD_compress(std::string(ZSTD_compressBound(v.size()), 0).data(),
                           ZSTD_compressBound(v.size()), v.data(), v.size(), 3);
  std::printf("whole versions, zstd -3 each: %.2f MB\n", whole / 1e6);
  std::printf("%8s %8s %8s %10s %8s %8s %7s\n", "min KiB", "avg KiB", "max KiB", "store MB",
              "chunks", "unique", "s");
  for (std::uint32_t avg : {32u << 10, 64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20}) {
    for (std::uint32_t min_div : {4u, 2u}) {
      const ChunkParams p{0, avg / min_div, avg, avg * 4};
      const auto start = std::chrono::steady_clock::now();
      std::unordered_set<std::string> seen;
      std::size_t stored = 0, chunks = 0;
      std::string out;
      for (const auto& v : versions) {
        std::size_t pos = 0;
        while (pos < v.size()) {
          // The result is a length counted from pos. It must be at least 1 for the loop to end,
          // and at most the bytes left.
          const std::size_t cut =
              find_cut(p, reinterpret_cast<const unsigned char*>(v.data()) + pos, v.size() - pos);
          const std::string_view chunk(v.data() + pos, cut);
          ++chunks;
          // Charged for repeated chunks too: a version cut into 16 chunks adds 16 * 36 + 20 = 596
          // bytes even when no chunk is new.
          stored += 36;
          if (seen.insert(hash_bytes(chunk)).second) {
            out.resize(ZSTD_compressBound(cut));
            stored += ZSTD_compress(out.data(), out.size(), chunk.data(), cut, 3);
          }
          pos += cut;
        }
        stored += 20;
      }
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%8u %8u %8u %10.2f %8zu %8zu %7.2f\n", p.min_size >> 10, avg >> 10,
                  p.max_size >> 10, stored / 1e6, chunks, seen.size(), s);
    }
  }
}
