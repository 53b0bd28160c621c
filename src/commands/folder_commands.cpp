// The folder commands: list, add, remove, pause and resume folders, pick a
// folder and show one in the file manager.
#include <sys/stat.h>

#include <system_error>

#include "app/app.h"
#include "app/automation.h"
#include "commands/commands.h"
#include "commands/wire.h"
#include "common/clock.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "common/random.h"
#include "store/glob.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "text/trim.h"

namespace zorvane {

namespace {

std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::string display_name(std::string_view name, const std::string& stored_path) {
  const std::string_view trimmed = trim_unicode_space(name);
  if (!trimmed.empty()) return std::string(trimmed);
  const std::string last = std::filesystem::path(stored_path).filename().string();
  if (last.empty() || last == "." || last == "..") return "未命名";
  return lossy_utf8(last);
}

}  // namespace

Result<Json> cmd_list_repos(App& app, const Args&) {
  auto rows = app.registry().list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  Json out = Json::array();
  for (auto& repo : *rows) out.push_back(to_json(with_counts(std::move(repo))));
  return out;
}

Result<Json> cmd_add_repo(App& app, const Args& args) {
  const std::string& received = args.string("path");
  std::error_code ec;
  if (!std::filesystem::is_directory(received, ec)) return fail("目录不存在: " + received);
  // A relative path would mean something else to every later process; it is
  // taken relative to where the caller stands now.
  std::filesystem::path cwd;
  if (!received.starts_with('/')) {
    cwd = std::filesystem::current_path(ec);
    if (ec) return fail(os_error_text(ec));
  }
  const std::string path = folder_path_form(received, cwd);

  auto rows = app.registry().list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  const std::string wanted = normalize_for_compare(path);
  const auto wanted_identity = identity(path);
  for (const auto& repo : *rows) {
    if (normalize_for_compare(repo.path) == wanted ||
        (wanted_identity && identity(repo.path) == wanted_identity)) {
      return fail("该目录已在管理中");
    }
  }

  RepoRecord repo;
  repo.id = new_uuid_v4();
  repo.path = path;
  repo.name = display_name(args.string("name"), repo.path);
  repo.auto_snapshot = args.boolean("autoSnapshot");
  repo.paused = false;
  repo.created_at = now_seconds();
  {
    auto db = open_vault(repo.path);
    if (!db) return fail(std::move(db.error()));
    if (auto st = write_extra_globs(*db, args.strings("extraGlobs")); !st) {
      return fail(std::move(st.error()));
    }
  }
  if (auto st = app.registry().insert_repo(repo); !st) return fail(std::move(st.error()));

  auto first = snapshot_folder(repo, "manual", "首次快照", false, app.settings_copy());
  if (!first) return fail(std::move(first.error()));
  sync_watchers(app);
  auto added = app.registry().get_repo(repo.id);
  if (!added) return fail(std::move(added.error()));
  return to_json(with_counts(std::move(*added)));
}

Result<Json> cmd_remove_repo(App& app, const Args& args) {
  const std::string& id = args.string("repoId");
  auto repo = app.registry().get_repo(id);
  if (!repo) return fail(std::move(repo.error()));
  if (auto st = app.registry().delete_repo(id); !st) return fail(std::move(st.error()));
  app.forget_vault(id);
  app.automation().forget(id);
  if (args.boolean("deleteData")) {
    // Only the data directory goes, never the folder's own files. remove_all
    // does not follow symbolic links: a `.zorvane` that is a link loses the
    // link, not what it points at.
    const auto dir = vault_dir(repo->path);
    std::error_code ec;
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) {
      std::filesystem::remove_all(dir, ec);
      if (ec) return fail(os_error_text(ec));
    }
  }
  return Json(nullptr);
}

Result<Json> cmd_set_repo_paused(App& app, const Args& args) {
  const std::string& id = args.string("repoId");
  auto repo = app.registry().get_repo(id);
  if (!repo) return fail(std::move(repo.error()));
  if (auto st = app.registry().set_paused(id, repo->auto_snapshot, args.boolean("paused")); !st) {
    return fail(std::move(st.error()));
  }
  sync_watchers(app);
  return Json(nullptr);
}

Result<Json> cmd_browse_folder(App& app, const Args&) {
  auto chosen = app.shell().pick_folder();
  return chosen ? Json(*chosen) : Json(nullptr);
}

Result<Json> cmd_open_in_explorer(App& app, const Args& args) {
  std::string path = args.string("path");
  // A path that looks like an option must not be read as one.
  if (path.starts_with('-')) path = "./" + path;
  if (auto st = app.os().open_in_file_manager(path); !st) return fail(std::move(st.error()));
  return Json(nullptr);
}

}  // namespace zorvane
