// App: the one application state, and the start-up that builds it.
//
// One App lives for the whole process and is shared by the command thread,
// the watcher threads and the desktop handlers. It holds four independent
// locks — the registry lock (inside `registry`), the vault cache lock, the
// watcher lock and the settings reader-writer lock. No operation holds two of
// them at once, and none is held across a snapshot, a walk or file I/O. Each
// field says which lock guards it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.h"
#include "platform/platform.h"
#include "store/registry.h"
#include "store/settings.h"
#include "store/vault.h"

namespace zorvane {

struct FolderWatcher;  // a running watch of one folder

inline constexpr const char* kAppIdentifier = "com.zorvane.app";
inline constexpr const char* kFatalNoDataDir = "无法获取应用数据目录";
inline constexpr const char* kFatalCreateDataDir = "无法创建应用数据目录";

class App {
 public:
  App(std::filesystem::path data_dir, Registry registry, Settings settings, Platform& platform);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set once at start-up; read-only afterwards, so no lock.
  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;  // data_dir / "settings.json"
  Platform& platform;

  // The registry connection together with the registry lock that guards it.
  Registry registry;

  // The current settings: a copy taken under the read lock. Every user works
  // on its own copy and never holds the lock while using it.
  Settings settings_copy() const;
  // Replaces the whole record under the write lock (save_settings only).
  void replace_settings(Settings settings);

  // Cache of open per-folder metadata connections. Guarded by vaults_mutex
  // (the vault cache lock), held only around look-ups and updates.
  std::mutex vaults_mutex;
  std::map<std::string, std::shared_ptr<VaultHandle>> vaults;

  // Running folder watchers by folder id. Guarded by watchers_mutex (the
  // watcher lock), held while the map changes, watchers created or dropped.
  std::mutex watchers_mutex;
  std::map<std::string, std::shared_ptr<FolderWatcher>> watchers;

  // Whether this process keeps folders watched: the desktop program and the
  // `zorvane-cli watch` daemon do; a one-shot `zorvane-cli call` does not
  // (it would be gone before any change settles; a running daemon notices
  // the registry change instead). Set once before use.
  bool runs_watchers = false;

  // Worker threads of watchers that have not ended yet (they end on their
  // own once their watcher is dropped); only shutdown waits for them.
  std::atomic<int> live_workers{0};

 private:
  mutable std::shared_mutex settings_mutex_;  // the settings lock: guards settings_
  Settings settings_;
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
Result<std::unique_ptr<App>> start_app(Platform& platform);

// The cached shared handle of a registered folder's vault, opened on first
// use. Failure: get_repo's message for an unknown id, or open_vault's text.
Result<std::shared_ptr<VaultHandle>> vault_for(App& app, std::string_view repo_id);

// Takes a folder's handle out of the cache; its connection closes when the
// last command using it lets go.
void forget_vault(App& app, std::string_view repo_id);

}  // namespace zorvane
