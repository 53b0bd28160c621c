/*
 * Brings a directory under management and takes it out again. Adding first makes the checks that
 * change nothing (patterns, directory, duplicates), then opens the vault, stores the patterns,
 * inserts the registry record and takes the first snapshot; a failure stops this sequence without
 * undoing the steps before it. Removal is two separate calls, one for the record and one for the
 * vault, and neither touches the other's data.
 */
#include "store/folders.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/os_error.h"
#include "common/random.h"
#include "store/glob.h"
#include "store/ignore.h"
#include "store/snapshot.h"
#include "store/vault.h"
#include "text/trim.h"

namespace zorvane {

namespace {

// Follows symbolic links, so a link and its target give the same pair; a path that cannot be
// examined gives nullopt.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A path such as "/" has no last component and gets the fixed name. A name taken from the path may
// hold invalid UTF-8, which is replaced; a given name is only trimmed.
std::string display_name(std::string_view name, const std::string& stored_path) {
  const std::string_view trimmed = trim_unicode_space(name);
  if (!trimmed.empty()) return std::string(trimmed);
  const std::string last = std::filesystem::path(stored_path).filename().string();
  if (last.empty() || last == "." || last == "..") return "未命名";
  return lossy_utf8(last);
}

}  // namespace

Result<AddedFolder> add_folder(Registry& registry, const NewFolder& folder,
                               const Settings& settings, WorkControl* control,
                               const SnapshotHooks* hooks) {
  const std::string& received = folder.path;
  // Patterns the walk could not use would leave the folder without a
  // snapshot or a file list: refused first, with the walk's own message.
  if (auto usable = build_ignore_matcher({}, folder.extra_globs); !usable) {
    return fail(std::move(usable.error()));
  }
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

  auto rows = registry.list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  const std::string wanted = normalize_for_compare(path);
  const auto wanted_identity = identity(path);
  for (const auto& repo : *rows) {
    // Two nullopts compare equal, so without the test of wanted_identity a path that stat cannot
    // reach would match any registered folder that is unreachable too.
    if (normalize_for_compare(repo.path) == wanted ||
        (wanted_identity && identity(repo.path) == wanted_identity)) {
      return fail("该目录已在管理中");
    }
  }

  RepoRecord repo;
  repo.id = folder.id.empty() ? new_uuid_v4() : folder.id;
  repo.path = path;
  repo.name = display_name(folder.name, repo.path);
  repo.auto_snapshot = folder.auto_snapshot;
  repo.paused = false;
  repo.created_at = now_seconds();
  bool existing_history = false;
  {
    auto db = open_vault(repo.path);
    if (!db) return fail(std::move(db.error()));
    {
      // Asked before the first snapshot, whose own version would otherwise be taken for an earlier
      // history.
      auto versions = db->prepare("SELECT 1 FROM versions LIMIT 1");
      if (!versions) return fail(std::move(versions.error()));
      auto any = versions->step();
      if (!any) return fail(std::move(any.error()));
      existing_history = *any;
    }
    if (auto st = write_extra_globs(*db, folder.extra_globs); !st) {
      return fail(std::move(st.error()));
    }
  }
  if (auto st = registry.insert_repo(repo); !st) return fail(std::move(st.error()));

  // The record is already inserted, so any failure here, not just a cancel, leaves the folder
  // registered.
  auto first = snapshot_folder(repo, "manual", "首次快照", false, settings, hooks, control);
  if (!first) return fail(std::move(first.error()));
  return AddedFolder{std::move(repo), existing_history};
}

Result<RepoRecord> unregister_folder(Registry& registry, std::string_view repo_id) {
  auto repo = registry.get_repo(repo_id);
  if (!repo) return fail(std::move(repo.error()));
  if (auto st = registry.delete_repo(repo_id); !st) return fail(std::move(st.error()));
  return repo;
}

Status delete_vault(const std::filesystem::path& root) {
  // remove_all does not follow symbolic links: a `.zorvane` that is a link
  // loses the link, not what it points at.
  const auto dir = vault_dir(root);
  // A dangling link still has a type of its own and is removed. An unreadable status gives another
  // type than not_found, so remove_all runs and reports the error.
  std::error_code ec;
  if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail(os_error_text(ec));
  }
  return {};
}

}  // namespace zorvane
