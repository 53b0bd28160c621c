/*
 * Turns the hotkey text from the settings into a key combination and registers it to queue a
 * snapshot of all folders. apply_hotkey() drops the old registration, then hands the trimmed text
 * to parse_hotkey(), which splits it at '+', upper-cases each part and tries it first as a
 * modifier, then as a key. The lookups compare exactly, so the tables and key_name() rely on
 * upper-case input. Failures come back as messages.
 */
#include "app/hotkey.h"

#include "app/command_queue.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/automation.h"
#include "common/fill.h"
#include "text/trim.h"

namespace zorvane {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper() is undefined for negative values other than EOF, which bytes of non-ASCII text can
  // be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct NameAlias {
  std::string_view alias;  // upper case
  std::string_view canonical;
};

struct ModifierAlias {
  std::string_view alias;  // upper case
  unsigned flag;
};

// CMD and COMMAND alone mean Super, but their "OR" forms with CTRL or CONTROL mean Ctrl.
constexpr ModifierAlias kModifierNames[] = {
    {"CTRL", HotkeyCombo::kCtrl},
    {"CONTROL", HotkeyCombo::kCtrl},
    {"CMDORCTRL", HotkeyCombo::kCtrl},
    {"CMDORCONTROL", HotkeyCombo::kCtrl},
    {"COMMANDORCTRL", HotkeyCombo::kCtrl},
    {"COMMANDORCONTROL", HotkeyCombo::kCtrl},
    {"ALT", HotkeyCombo::kAlt},
    {"OPTION", HotkeyCombo::kAlt},
    {"SHIFT", HotkeyCombo::kShift},
    {"SUPER", HotkeyCombo::kSuper},
    {"META", HotkeyCombo::kSuper},
    {"WIN", HotkeyCombo::kSuper},
    {"CMD", HotkeyCombo::kSuper},
    {"COMMAND", HotkeyCombo::kSuper},
};

// Several aliases share one canonical name, so "Esc" and "Escape" parse to the same combination.
// Letters, digits and F keys are not listed because key_name() recognises them by their form.
constexpr NameAlias kNamedKeys[] = {
    {"SPACE", "Space"},
    {"ENTER", "Enter"},
    {"RETURN", "Enter"},
    {"TAB", "Tab"},
    {"BACKSPACE", "Backspace"},
    {"ESCAPE", "Escape"},
    {"ESC", "Escape"},
    {"DELETE", "Delete"},
    {"DEL", "Delete"},
    {"INSERT", "Insert"},
    {"HOME", "Home"},
    {"END", "End"},
    {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"},
    {"UP", "Up"},
    {"ARROWUP", "Up"},
    {"DOWN", "Down"},
    {"ARROWDOWN", "Down"},
    {"LEFT", "Left"},
    {"ARROWLEFT", "Left"},
    {"RIGHT", "Right"},
    {"ARROWRIGHT", "Right"},
    {"PRINTSCREEN", "PrintScreen"},
    {"SCROLLLOCK", "ScrollLock"},
    {"PAUSE", "Pause"},
    {"CAPSLOCK", "CapsLock"},
    {"NUMLOCK", "NumLock"},
    {"BACKQUOTE", "`"},
    {"`", "`"},
    {"MINUS", "-"},
    {"-", "-"},
    {"EQUAL", "="},
    {"=", "="},
    {"BRACKETLEFT", "["},
    {"[", "["},
    {"BRACKETRIGHT", "]"},
    {"]", "]"},
    {"BACKSLASH", "\\"},
    {"\\", "\\"},
    {"SEMICOLON", ";"},
    {";", ";"},
    {"QUOTE", "'"},
    {"'", "'"},
    {"COMMA", ","},
    {",", ","},
    {"PERIOD", "."},
    {".", "."},
    {"SLASH", "/"},
    {"/", "/"},
    {"NUMPADADD", "NumpadAdd"},
    {"NUMPADSUBTRACT", "NumpadSubtract"},
    {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMPADDECIMAL", "NumpadDecimal"},
    {"NUMPADENTER", "NumpadEnter"},
};

std::optional<unsigned> modifier_flag(const std::string& name) {
  for (const auto& m : kModifierNames) {
    if (m.alias == name) return m.flag;
  }
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  // all_of() is true for an empty range, so emptiness is refused separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The canonical name of a key, or nothing when the name is not a key.
std::optional<std::string> key_name(const std::string& name) {
  auto single = [](std::string_view s) {
    return s.size() == 1 && std::isalnum(static_cast<unsigned char>(s[0]));
  };
  if (single(name)) return name;  // A, 7
  if (name.starts_with("KEY") && name.size() == 4 &&
      std::isalpha(static_cast<unsigned char>(name[3]))) {
    return name.substr(3);  // KeyA
  }
  if (name.starts_with("DIGIT") && name.size() == 6 && all_digits(name.substr(5))) {
    return name.substr(5);  // Digit7
  }
  if (name.starts_with("NUMPAD") && name.size() == 7 && all_digits(name.substr(6))) {
    return "Numpad" + name.substr(6);  // Numpad7
  }
  // The length limit keeps stoi() to at most two digits. F10 passes; F0 and F01 are refused for
  // the leading zero, and F25 falls through to the table and is not found there.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && all_digits(name.substr(1)) &&
      name[1] != '0') {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return name;  // F1 … F24
  }
  for (const auto& k : kNamedKeys) {
    if (k.alias == name) return std::string(k.canonical);
  }
  return std::nullopt;
}

}  // namespace

// "ctrl+shift+KeyS" sets kCtrl and kShift and yields the key "S". Modifiers may come in any order,
// even after the key, but exactly one key is required.
Result<HotkeyCombo> parse_hotkey(std::string_view text) {
  if (text.empty()) return fail("快捷键为空");
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    // With no '+' left, plus is npos, and a count of npos takes the rest of the text.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  HotkeyCombo combo;
  std::string key_part;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // "Ctrl+" ends in an empty part and gets the first message; "Ctrl++S" has one in the middle
    // and gets the second.
    if (part.empty()) {
      return fail(i + 1 == parts.size() ? "最后一个“+”之后缺少按键" : "“+”之间缺少名称");
    }
    if (std::any_of(part.begin(), part.end(),
                    [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
      return fail(fill("“{}”中含有空格，各部分之间只能用“+”连接", part));
    }
    const std::string name = upper(part);
    if (auto flag = modifier_flag(name)) {
      // A repeated modifier sets the same bit again and is accepted.
      combo.modifiers |= *flag;
      continue;
    }
    auto key = key_name(name);
    if (!key) return fail(fill("无法识别的按键名“{}”", part));
    // The message quotes both keys as typed, which is why key_part is kept beside the canonical
    // combo.key.
    if (!combo.key.empty()) return fail(fill("只能有一个按键，却同时有“{}”和“{}”", key_part, part));
    combo.key = *key;
    key_part = part;
  }
  if (combo.key.empty()) return fail("缺少按键，只有修饰键");
  return combo;
}

Status apply_hotkey(App& app) {
  const std::string hotkey(trim_unicode_space(app.settings_copy().manual_hotkey));
  // Unregistering comes before the text is examined, so an empty or invalid setting does not keep
  // the previous hotkey.
  if (auto st = app.shell().unregister_hotkeys(); !st) return st;
  if (hotkey.empty()) return {};
  auto combo = parse_hotkey(hotkey);
  if (!combo) return fail(fill("快捷键 {} 格式无效: {}", hotkey, combo.error()));
  // A press only queues the snapshot of all folders, so it never overlaps a
  // command and never holds up the thread that saw the key.
  auto registered = app.shell().register_hotkey(
      *combo, [&app] { app.queue().post([&app] { snapshot_all(app); }); });
  if (!registered) return fail(fill("注册快捷键 {} 失败: {}", hotkey, registered.error()));
  return {};
}

}  // namespace zorvane
