// decode_text on any bytes: never crashes, and always yields valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const zorvane::DecodedText decoded = zorvane::decode_text(bytes);
  if (!zorvane::is_valid_utf8(decoded.text)) __builtin_trap();
  if (decoded.encoding.empty()) __builtin_trap();
  return 0;
}
