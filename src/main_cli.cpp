// zorvane-cli: the Zorvane back end without a window, for scripts and tests.
//
//   zorvane-cli call COMMAND [JSON-OBJECT]
//
// runs one command through the same dispatch as the desktop window. Success:
// the result as JSON on standard output, exit 0. Failure: the message as the
// last line of standard error, exit 1. Unknown command or wrong usage: a
// message on standard error, exit 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/dispatch.h"
#include "common/json.h"
#include "platform/headless/headless_platform.h"

namespace {

using namespace zorvane;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "用法: zorvane-cli call COMMAND [JSON-OBJECT]\n"
    "  call    运行一个命令（与桌面窗口相同的命令表），参数为一个 JSON 对象，默认 {}\n"
    "  --version, --help\n";

int usage_error(std::string_view message) {
  std::cerr << message << '\n' << kUsage;
  return kExitUsage;
}

int run_call(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage_error("call 需要命令名和至多一个 JSON 参数");
  const std::string command = argv[2];
  if (!handles(command)) {
    std::cerr << unknown_command_message(command) << '\n';
    return kExitUsage;
  }
  Json arguments = Json::object();
  if (argc == 4) {
    arguments = Json::parse(argv[3], nullptr, /*allow_exceptions=*/false);
    if (arguments.is_discarded()) return usage_error("参数不是有效的 JSON 文本");
  }

  HeadlessPlatform platform;
  auto app = start_app(platform);
  if (!app) {
    std::cerr << app.error() << '\n';
    return kExitFailure;
  }
  auto outcome = dispatch(**app, command, arguments);
  if (!outcome) {  // cannot happen after handles(), but never print nothing
    std::cerr << unknown_command_message(command) << '\n';
    return kExitUsage;
  }
  if (!*outcome) {
    std::cout.flush();
    std::cerr << outcome->error() << '\n';
    return kExitFailure;
  }
  std::cout << to_json_text(**outcome) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  if (argc < 2) return usage_error("缺少子命令");
  const std::string_view sub = argv[1];
  if (sub == "call") return run_call(argc, argv);
  if (sub == "--version") {
    std::cout << "zorvane-cli 0.1.0\n";
    return 0;
  }
  if (sub == "--help" || sub == "-h") {
    std::cout << kUsage;
    return 0;
  }
  return usage_error("未知的子命令: " + std::string(sub));
}
