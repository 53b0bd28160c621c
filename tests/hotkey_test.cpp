/*
 * Covers the way from hotkey text to a registered hotkey: parse_hotkey splits the text into a
 * modifier mask and a key name, and apply_hotkey takes the text from the settings and hands the
 * result to the shell. A recording shell keeps the combination and callback, so a test can press
 * the key by calling the callback. Changing the settings alone registers nothing; apply_hotkey has
 * to follow. A press only queues work, so the queue must be idle before its effect is checked.
 */
#include "app/hotkey.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/command_queue.h"
#include "platform/linux/linux_os.h"
#include "testkit.h"

namespace zorvane {
namespace {

TEST(ParseHotkey, AcceptsTheDocumentedSyntax) {
  using H = HotkeyCombo;
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;
  };
  // Modifiers ignore case, may repeat and may come after the key. Aliases end in one spelling:
  // KeyQ becomes Q, ArrowUp becomes Up, Meta counts as Super. F1 shows that a modifier is not
  // required.
  const Case cases[] = {
      {"Ctrl+Alt+S", H::kCtrl | H::kAlt, "S"},
      {"ctrl+alt+s", H::kCtrl | H::kAlt, "S"},
      {"CONTROL+Shift+F12", H::kCtrl | H::kShift, "F12"},
      {"Super+7", H::kSuper, "7"},
      {"Alt+F24", H::kAlt, "F24"},
      {"F1", 0, "F1"},
      {"S+Ctrl", H::kCtrl, "S"},
      {"Ctrl+Ctrl+KeyQ", H::kCtrl, "Q"},
      {"Shift+Digit0", H::kShift, "0"},
      {"Ctrl+space", H::kCtrl, "Space"},
      {"Ctrl+ArrowUp", H::kCtrl, "Up"},
      {"Meta+PageDown", H::kSuper, "PageDown"},
      {"CmdOrCtrl+Numpad5", H::kCtrl, "Numpad5"},
      {"Ctrl+,", H::kCtrl, ","},
  };
  for (const auto& c : cases) {
    auto combo = parse_hotkey(c.text);
    ASSERT_TRUE(combo) << c.text << ": " << combo.error();
    EXPECT_EQ(combo->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(combo->key, c.key) << c.text;
  }
}

TEST(ParseHotkey, RefusesMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The parts are not trimmed, so the blank in "Ctrl + S" is an error and is quoted with its part.
  // Function keys run from F1 to F24, which puts F0 and F25 just outside.
  const Case cases[] = {
      {"Ctrl+Alt+", "最后一个“+”之后缺少按键"},
      {"Ctrl++S", "“+”之间缺少名称"},
      {"+S", "“+”之间缺少名称"},
      {"Ctrl+Alt", "缺少按键，只有修饰键"},
      {"Ctrl + S", "“Ctrl ”中含有空格，各部分之间只能用“+”连接"},
      {"Ctrl+Hyper+S", "无法识别的按键名“Hyper”"},
      {"Ctrl+F25", "无法识别的按键名“F25”"},
      {"Ctrl+F0", "无法识别的按键名“F0”"},
      {"Ctrl+S+T", "只能有一个按键，却同时有“S”和“T”"},
      {"Ctrl+中", "无法识别的按键名“中”"},
      {"", "快捷键为空"},
  };
  for (const auto& c : cases) {
    auto combo = parse_hotkey(c.text);
    ASSERT_FALSE(combo) << c.text;
    EXPECT_EQ(combo.error(), c.reason) << c.text;
  }
}

// Records what apply_hotkey asks of the shell.
class RecordingShell : public ShellServices {
 public:
  // Clears registered but leaves press set, so registered is what tells whether a hotkey is held.
  Status unregister_hotkeys() override {
    ++unregistered;
    registered.reset();
    return {};
  }
  Status register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) override {
    // A refusal leaves an earlier registration in place; a test sees none afterwards only if it
    // was unregistered first.
    if (refuse) return fail("BadAccess");
    registered = combo;
    press = std::move(on_press);
    return {};
  }
  std::optional<std::string> pick_folder() override { return std::nullopt; }

  int unregistered = 0;
  bool refuse = false;
  std::optional<HotkeyCombo> registered;
  std::function<void()> press;
};

class ApplyHotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = Registry::open(dir / "registry.db");
    ASSERT_TRUE(reg);
    app = std::make_unique<App>(dir.path(), std::move(*reg), Settings{}, os, platform);
  }
  void set_hotkey(const std::string& text) {
    Settings s = app->settings_copy();
    s.manual_hotkey = text;
    app->replace_settings(s);
  }

  // The order matters: app is declared last and so destroyed first, before the os and platform it
  // was given and the directory with its registry.
  testing::TempDir dir;
  LinuxOs os;
  RecordingShell platform;
  std::unique_ptr<App> app;
};

TEST_F(ApplyHotkey, RegistersTheTrimmedTextAndAPressSnapshotsAllFolders) {
  set_hotkey("\u3000 Ctrl+Alt+S\t");
  ASSERT_TRUE(apply_hotkey(*app));
  ASSERT_TRUE(platform.registered);
  EXPECT_EQ(platform.registered->key, "S");
  // Has to exist before the press, or the event could pass unseen.
  testing::EventLog events(app->events());
  platform.press();  // queues the snapshot of all folders on the command thread
  app->queue().wait_idle();
  EXPECT_EQ(events.wait_for(1), (std::vector<std::string>{"repos-changed"}));
}

TEST_F(ApplyHotkey, BlankTextRemovesTheHotkeyWithoutFailing) {
  set_hotkey("Ctrl+Alt+S");
  ASSERT_TRUE(apply_hotkey(*app));
  set_hotkey("   ");
  ASSERT_TRUE(apply_hotkey(*app));
  // One call for each apply_hotkey, the blank text included.
  EXPECT_EQ(platform.unregistered, 2);
  EXPECT_FALSE(platform.registered);
}

TEST_F(ApplyHotkey, FailuresUseTheSystemMessagesAndLeaveNoHotkey) {
  set_hotkey("Ctrl+Alt+S");
  ASSERT_TRUE(apply_hotkey(*app));
  set_hotkey(" Ctrl+Alt+ ");
  auto st = apply_hotkey(*app);
  ASSERT_FALSE(st);
  // The message quotes the trimmed text. The old hotkey is gone by then too, so bad text does not
  // leave the previous one active.
  EXPECT_EQ(st.error(), "快捷键 Ctrl+Alt+ 格式无效: 最后一个“+”之后缺少按键");
  EXPECT_FALSE(platform.registered);

  platform.refuse = true;
  set_hotkey("Ctrl+Alt+S");
  st = apply_hotkey(*app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "注册快捷键 Ctrl+Alt+S 失败: BadAccess");
  EXPECT_FALSE(platform.registered);
}

}  // namespace
}  // namespace zorvane
