// App: the one application state, and the start-up that builds it.
//
// One App lives for the whole process and is shared by the command thread,
// the watcher threads and the front ends. Its state is private; the methods
// below are the ways in. It holds four independent locks — the registry lock
// (inside the Registry, with the connection it guards), the vault cache lock,
// the watcher lock (inside Automation) and the settings reader-writer lock.
// No operation holds two of them at once, and none is held across a
// snapshot, a walk or file I/O.
//
// App also owns the process's one command queue (every front end posts to
// it), the event hub, the tracker of running work (its progress and its
// cancelling), and the automation (watchers and their threads).
// Destruction stops the queue first (the command in progress finishes), then
// the watchers, then closes the connections.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/event_hub.h"
#include "app/work.h"
#include "common/mutex.h"
#include "common/result.h"
#include "platform/os.h"
#include "platform/shell.h"
#include "store/registry.h"
#include "store/settings.h"
#include "store/vault.h"

namespace zorvane {

class Automation;
class CommandQueue;

inline constexpr const char* kAppIdentifier = "com.zorvane.app";
inline constexpr const char* kFatalNoDataDir = "无法获取应用数据目录";
inline constexpr const char* kFatalCreateDataDir = "无法创建应用数据目录";

class App {
 public:
  App(std::filesystem::path data_dir, Registry registry, Settings settings, OsServices& os,
      ShellServices& shell);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once at start-up; read-only afterwards.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& settings_path() const {
    return settings_path_;
  }  // data_dir/settings.json

  OsServices& os() { return os_; }
  ShellServices& shell() { return shell_; }

  // The folder registry; every call takes the registry lock for its one
  // statement.
  Registry& registry() { return registry_; }

  // The current settings: a copy taken under the read lock. Every user works
  // on its own copy and never holds the lock while using it.
  Settings settings_copy() const;
  // Replaces the whole record under the write lock.
  void replace_settings(Settings settings);

  // The cached shared handle of a registered folder's vault, opened on first
  // use. Failure: get_repo's message for an unknown id, "目录不存在: {path}"
  // when the folder is gone (nothing is created then), or open_vault's text.
  // The vault cache lock is held only around the map, never while the
  // registry is read or a database opened.
  Result<std::shared_ptr<VaultHandle>> vault_for(std::string_view repo_id);
  // Takes a folder's handle out of the cache; its connection closes when the
  // last command using it lets go.
  void forget_vault(std::string_view repo_id);

  EventHub& events() { return events_; }
  WorkTracker& work() { return work_; }
  Automation& automation() { return *automation_; }
  CommandQueue& queue() { return *queue_; }

 private:
  const std::filesystem::path data_dir_;
  const std::filesystem::path settings_path_;
  OsServices& os_;
  ShellServices& shell_;
  Registry registry_;

  mutable SharedMutex settings_mutex_;  // the settings lock
  Settings settings_ GUARDED_BY(settings_mutex_);

  Mutex vaults_mutex_;  // the vault cache lock
  std::map<std::string, std::shared_ptr<VaultHandle>, std::less<>> vaults_
      GUARDED_BY(vaults_mutex_);

  EventHub events_;
  WorkTracker work_{events_};  // outlives the queue and the watchers: their work holds tickets
  std::unique_ptr<Automation> automation_;
  std::unique_ptr<CommandQueue> queue_;
};

// The per-user data directory: $XDG_DATA_HOME/com.zorvane.app, or
// ~/.local/share/com.zorvane.app when XDG_DATA_HOME is unset, empty or not
// absolute (the XDG rule); this is Linux's counterpart of the roaming
// application-data folder. Nothing when neither variable gives a directory.
// `getenv` is injectable for tests.
std::optional<std::filesystem::path> user_data_dir(
    const std::function<const char*(const char*)>& getenv = ::getenv);

// Start-up without the desktop: resolve and create the data directory, open
// the registry, load the settings and build App. Watchers, the hotkey and the
// tray are started by the program that needs them. Failure: the fatal
// messages above, or the registry's SQLite text.
Result<std::unique_ptr<App>> start_app(OsServices& os, ShellServices& shell);

}  // namespace zorvane
