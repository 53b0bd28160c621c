// The settings reader on any file content: never crashes, and whatever it
// accepts is written back as a text that reads as the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zorvane::Settings settings = zorvane::settings_from_text(text);
  const std::string written = zorvane::settings_file_text(settings);
  if (!(zorvane::settings_from_text(written) == settings)) __builtin_trap();
  return 0;
}
