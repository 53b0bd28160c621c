// The object reader on any object file content: never crashes, and never
// produces more than the reader accepts however the bytes decompress (a
// crafted frame can expand to gigabytes).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/objects.h"

using namespace zorvane;

namespace {

constexpr std::uint64_t kLimit = 1 << 20;

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(64, 'a');
  const auto file = object_path(scratch(), name);
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto content = read_object(scratch(), name, kLimit);
  if (content && content->size() > kLimit) __builtin_trap();
  auto hashed = hash_object(scratch(), name, kLimit);
  // Both reads see the same bytes: they agree on success and content.
  if (content.has_value() != hashed.has_value()) __builtin_trap();
  if (content && hash_bytes(*content) != *hashed) __builtin_trap();
  return 0;
}
