#include "app/app.h"

#include <cstdlib>
#include <system_error>

namespace zorvane {

App::App(std::filesystem::path dir, Registry reg, Settings settings, Platform& plat)
    : data_dir(std::move(dir)),
      settings_path(data_dir / "settings.json"),
      platform(plat),
      registry(std::move(reg)),
      settings_(std::move(settings)) {}

App::~App() = default;

Settings App::settings_copy() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void App::replace_settings(Settings settings) {
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
}

std::optional<std::filesystem::path> user_data_dir(
    const std::function<const char*(const char*)>& getenv) {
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

Result<std::unique_ptr<App>> start_app(Platform& platform) {
  auto dir = user_data_dir();
  if (!dir) return fail(kFatalNoDataDir);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir, ec)) return fail(kFatalCreateDataDir);

  auto registry = Registry::open(*dir / "registry.db");
  if (!registry) return fail(std::move(registry.error()));
  Settings settings = load_settings(*dir / "settings.json");
  return std::make_unique<App>(*dir, std::move(*registry), std::move(settings), platform);
}

Result<std::shared_ptr<VaultHandle>> vault_for(App& app, std::string_view repo_id) {
  {
    std::lock_guard lock(app.vaults_mutex);
    auto it = app.vaults.find(std::string(repo_id));
    if (it != app.vaults.end()) return it->second;
  }
  // Neither lock is held while the registry is read or the database opened.
  auto repo = app.registry.get_repo(repo_id);
  if (!repo) return fail(std::move(repo.error()));
  auto db = open_vault(repo->path);
  if (!db) return fail(std::move(db.error()));
  auto handle = std::make_shared<VaultHandle>(std::move(*db));
  std::lock_guard lock(app.vaults_mutex);
  app.vaults[std::string(repo_id)] = handle;
  return handle;
}

void forget_vault(App& app, std::string_view repo_id) {
  std::shared_ptr<VaultHandle> dropped;  // closed outside the lock
  std::lock_guard lock(app.vaults_mutex);
  auto it = app.vaults.find(std::string(repo_id));
  if (it == app.vaults.end()) return;
  dropped = std::move(it->second);
  app.vaults.erase(it);
}

}  // namespace zorvane
