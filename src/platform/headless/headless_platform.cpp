#include "platform/headless/headless_platform.h"

namespace zorvane {

Status HeadlessPlatform::unregister_hotkeys() {
  return {};
}

Status HeadlessPlatform::register_hotkey(const HotkeyCombo&, std::function<void()>) {
  // Nothing to grab keys from: the combination was valid, and that is all a
  // program without a desktop can promise.
  return {};
}

void HeadlessPlatform::emit_event(std::string_view) {}

}  // namespace zorvane
