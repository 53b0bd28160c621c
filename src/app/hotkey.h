// The global hotkey: the text syntax and applying the setting.
//
// A hotkey text is modifier names and exactly one key name joined by "+",
// without spaces, matched without regard to case: "Ctrl+Alt+S", "shift+f5".
// Modifiers: Ctrl (Control, CmdOrCtrl), Alt (Option), Shift, Super (Meta,
// Win, Cmd, Command). Keys: letters, digits, F1–F24 and named keys (Space,
// Enter, Tab, Escape, arrows, PageUp, Numpad keys, punctuation, …).
// The parser is pure; apply_hotkey runs on the command thread (save_settings)
// or at start-up.
#pragma once

#include <string_view>

#include "common/result.h"
#include "platform/shell.h"

namespace zorvane {

class App;

// Parses a hotkey text. Failure: the reason, in words for the user.
Result<HotkeyCombo> parse_hotkey(std::string_view text);

// Makes the registered hotkey match the current manualHotkey setting: removes
// any registered one, then registers the trimmed text unless it is blank.
// Failure: "快捷键 {} 格式无效: {}", "注册快捷键 {} 失败: {}", or the facility's
// text when unregistering fails; afterwards no hotkey is registered.
Status apply_hotkey(App& app);

}  // namespace zorvane
