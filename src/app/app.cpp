/*
 * Builds the application's shared state at start-up and gives out settings and folder histories
 * while it runs. start_app prepares the data directory, opens the registry, loads the settings and
 * passes them to App, returning early if the directory or registry fails. vault_for caches the
 * handles it opens, and forget_vault removes them. Callers get a settings copy or a shared handle,
 * so they use neither under App's locks.
 */
#include "app/app.h"

#include <cstdlib>
#include <system_error>

#include "app/automation.h"
#include "app/command_queue.h"
#include "common/files.h"
#include "common/fill.h"

namespace zorvane {

// Members are initialised in the order app.h declares them. settings_path_ reads data_dir_ because
// dir has been moved from by then, and Automation receives an App whose queue_ does not exist yet.
App::App(std::filesystem::path dir, Registry reg, Settings settings, OsServices& os,
         ShellServices& shell)
    : data_dir_(std::move(dir)),
      settings_path_(data_dir_ / "settings.json"),
      os_(os),
      shell_(shell),
      registry_(std::move(reg)),
      settings_(std::move(settings)),
      automation_(std::make_unique<Automation>(*this)),
      queue_(std::make_unique<CommandQueue>()) {}

App::~App() {
  // A running command can still call automation(), so the queue has to stop before the watchers
  // go.
  queue_->stop();
  automation_.reset();
}

Settings App::settings_copy() const {
  ReaderLock lock(settings_mutex_);
  return settings_;
}

void App::replace_settings(Settings settings) {
  WriterLock lock(settings_mutex_);
  settings_ = std::move(settings);
}

Result<std::shared_ptr<VaultHandle>> App::vault_for(std::string_view repo_id) {
  {
    MutexLock lock(vaults_mutex_);
    auto it = vaults_.find(repo_id);
    if (it != vaults_.end()) return it->second;
  }
  auto repo = registry_.get_repo(repo_id);
  if (!repo) return fail(std::move(repo.error()));
  // A folder the user deleted (or a drive not mounted) is never brought back
  // by opening its history: opening would create it.
  std::error_code ec;
  if (!std::filesystem::is_directory(repo->path, ec)) {
    return fail(fill("目录不存在: {}", repo->path));
  }
  auto db = open_vault(repo->path);
  if (!db) return fail(std::move(db.error()));
  auto handle = std::make_shared<VaultHandle>(std::move(*db));
  MutexLock lock(vaults_mutex_);
  vaults_[std::string(repo_id)] = handle;
  return handle;
}

void App::forget_vault(std::string_view repo_id) {
  // Locals are destroyed in reverse order: declared after the lock, this handle would be released
  // while the mutex is still held.
  std::shared_ptr<VaultHandle> dropped;  // closed outside the lock
  MutexLock lock(vaults_mutex_);
  auto it = vaults_.find(repo_id);
  if (it == vaults_.end()) return;
  dropped = std::move(it->second);
  vaults_.erase(it);
}

std::optional<std::filesystem::path> user_data_dir(
    const std::function<const char*(const char*)>& getenv) {
  // A relative value counts as unset: XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share/com.zorvane.app.
  auto absolute = [](const char* value) -> std::optional<std::filesystem::path> {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  if (auto xdg = absolute(getenv("XDG_DATA_HOME"))) return *xdg / kAppIdentifier;
  if (auto home = absolute(getenv("HOME"))) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

Result<std::unique_ptr<App>> start_app(OsServices& os, ShellServices& shell) {
  auto dir = user_data_dir();
  if (!dir) return fail(kFatalNoDataDir);
  // The data directory names every managed folder and holds the settings:
  // its owner's alone, and tightened if an older program made it open.
  std::error_code ec;
  if (!make_private_dir(*dir) || !std::filesystem::is_directory(*dir, ec)) {
    return fail(kFatalCreateDataDir);
  }
  restrict_to_owner(*dir / "settings.json");

  auto registry = Registry::open(*dir / "registry.db");
  if (!registry) return fail(std::move(registry.error()));
  Settings settings = load_settings(*dir / "settings.json");
  return std::make_unique<App>(*dir, std::move(*registry), std::move(settings), os, shell);
}

}  // namespace zorvane
