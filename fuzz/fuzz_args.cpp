// The command argument decoder: any JSON text for any command of the table.
// The first byte picks the command. Decoded arguments are read back with the
// accessor of their declared type, as the command bodies do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/dispatch.h"

using namespace zorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = command_table();
  const CommandSpec& spec = table[data[0] % table.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Json arguments = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (arguments.is_discarded()) return 0;
  auto args = decode_args(spec.name, spec.args, arguments);
  if (!args) {
    if (args.error().empty()) __builtin_trap();
    return 0;
  }
  for (const ArgSpec& a : spec.args) {
    switch (a.type) {
      case ArgType::kString:
        (void)args->string(a.key);
        break;
      case ArgType::kInteger:
        (void)args->integer(a.key);
        break;
      case ArgType::kBoolean:
        (void)args->boolean(a.key);
        break;
      case ArgType::kStringArray:
        (void)args->strings(a.key);
        break;
      case ArgType::kSettings:
        (void)args->settings(a.key);
        break;
      case ArgType::kOptionalString:
        (void)args->optional_string(a.key);
        break;
      case ArgType::kOptionalInteger:
        (void)args->optional_integer(a.key);
        break;
      case ArgType::kOptionalBoolean:
        (void)args->optional_boolean(a.key);
        break;
    }
  }
  return 0;
}
