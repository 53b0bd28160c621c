// get_settings and save_settings.
#include "app/app.h"
#include "app/automation.h"
#include "app/hotkey.h"
#include "commands/commands.h"
#include "commands/wire.h"
#include "common/fill.h"
#include "store/ignore.h"

namespace zorvane {

Result<Json> cmd_get_settings(App& app, const Args&) {
  return settings_to_json(app.settings_copy());
}

Result<Json> cmd_save_settings(App& app, const Args& args) {
  const Settings& settings = args.settings("settings");
  // Patterns the walk could not use are refused before anything is saved.
  if (auto usable = build_ignore_matcher({}, settings.global_globs); !usable) {
    return fail(std::move(usable.error()));
  }
  // The file first: if it cannot be written, nothing changes in memory.
  if (auto written = write_settings_file(app.settings_path(), settings); !written) {
    return fail(std::move(written.error()));
  }
  app.replace_settings(settings);
  sync_watchers(app);
  // The login entry follows the switch on every save, so one removed by hand
  // comes back when the switch is saved on again.
  const Status autostart = app.os().set_launch_on_startup(settings.launch_on_startup);
  // The new settings are in force even when the hotkey or the login entry is
  // refused; the hotkey's message comes first.
  if (auto hotkey = apply_hotkey(app); !hotkey) return fail(std::move(hotkey.error()));
  if (!autostart) return fail(fill("开机自动启动设置失败: {}", autostart.error()));
  return Json(nullptr);
}

}  // namespace zorvane
