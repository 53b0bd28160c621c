// The bodies of the commands, one per table entry, grouped by the file that
// implements them. Each takes the state and the decoded arguments and returns
// the result or one message string.
#pragma once

#include <memory>

#include "app/app.h"
#include "commands/args.h"
#include "commands/wire.h"
#include "common/json.h"
#include "common/result.h"
#include "store/snapshot.h"

namespace zorvane {

// Every command that takes a "repoId" starts here: the folder's record, a
// copy of the settings taken now, and the folder's shared connection — in
// that order, each failure with its own message (an unknown id:
// "版本库不存在: Query returned no rows"; a deleted folder: "目录不存在: …").
struct FolderContext {
  RepoRecord repo;
  Settings settings;
  std::shared_ptr<VaultHandle> vault;
};

inline Result<FolderContext> folder_context(App& app, const Args& args) {
  auto repo = app.registry().get_repo(args.string("repoId"));
  if (!repo) return fail(std::move(repo.error()));
  Settings settings = app.settings_copy();
  auto vault = app.vault_for(repo->id);
  if (!vault) return fail(std::move(vault.error()));
  return FolderContext{std::move(*repo), std::move(settings), std::move(*vault)};
}

// Runs `work` on the folder's shared connection under its lock.
template <class Work>
Result<Json> with_vault(App& app, const Args& args, Work&& work) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  MutexLock lock(folder->vault->mutex);
  return work(folder->vault->db);
}

// A seam for the tests of progress and cancelling only: when the
// environment names ZORVANE_TEST_READ_DELAY_MS, the snapshots of commands
// read their files one at a time, each after waiting that long, so a folder
// of N files takes N times the delay however many cores read it; a cancel
// of the run ends the wait at once. Unset (always, in use) it is nothing:
// the result is null.
std::unique_ptr<SnapshotHooks> test_read_delay(const WorkControl& control);

// The version a snapshot recorded, 0 when it recorded none or failed.
inline std::int64_t recorded_seq(const Result<SnapshotResult>& result) {
  return result && result->created ? result->seq.value_or(0) : 0;
}

inline Result<Json> null_or_error(Status st) {
  if (!st) return fail(std::move(st.error()));
  return Json(nullptr);
}

// folder_commands.cpp
Result<Json> cmd_list_repos(App& app, const Args& args);
Result<Json> cmd_add_repo(App& app, const Args& args);
Result<Json> cmd_remove_repo(App& app, const Args& args);
Result<Json> cmd_set_repo_paused(App& app, const Args& args);
Result<Json> cmd_browse_folder(App& app, const Args& args);
Result<Json> cmd_open_in_explorer(App& app, const Args& args);

// vault_commands.cpp
Result<Json> cmd_take_snapshot(App& app, const Args& args);
Result<Json> cmd_cancel_work(App& app, const Args& args);
Result<Json> cmd_get_repo_globs(App& app, const Args& args);
Result<Json> cmd_set_repo_globs(App& app, const Args& args);
Result<Json> cmd_untrack_file(App& app, const Args& args);
Result<Json> cmd_run_gc(App& app, const Args& args);
Result<Json> cmd_prune_versions(App& app, const Args& args);
Result<Json> cmd_list_files(App& app, const Args& args);
Result<Json> cmd_get_diff(App& app, const Args& args);
Result<Json> cmd_read_file(App& app, const Args& args);
Result<Json> cmd_search(App& app, const Args& args);
Result<Json> cmd_list_versions(App& app, const Args& args);
Result<Json> cmd_set_tag(App& app, const Args& args);
Result<Json> cmd_remove_tag(App& app, const Args& args);
Result<Json> cmd_list_trash(App& app, const Args& args);
Result<Json> cmd_storage_stats(App& app, const Args& args);

// restore_commands.cpp
Result<Json> cmd_rollback(App& app, const Args& args);
Result<Json> cmd_restore_trash(App& app, const Args& args);
Result<Json> cmd_purge_trash(App& app, const Args& args);

// settings_commands.cpp
Result<Json> cmd_get_settings(App& app, const Args& args);
Result<Json> cmd_save_settings(App& app, const Args& args);

}  // namespace zorvane
