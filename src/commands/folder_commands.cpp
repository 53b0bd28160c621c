// The folder commands: list, add, remove, pause and resume folders, pick a
// folder and show one in the file manager.
#include "app/app.h"
#include "app/automation.h"
#include "commands/commands.h"
#include "commands/wire.h"
#include "common/random.h"
#include "store/folders.h"
#include "store/vault.h"

namespace zorvane {

Result<Json> cmd_list_repos(App& app, const Args&) {
  auto rows = app.registry().list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  Json out = Json::array();
  for (auto& repo : *rows) out.push_back(to_json(with_counts(std::move(repo))));
  return out;
}

Result<Json> cmd_add_repo(App& app, const Args& args) {
  // The id is chosen here so the first snapshot's progress (and its cancel)
  // is on the folder it will be registered under.
  const std::string id = new_uuid_v4();
  WorkTicket ticket = app.work().begin(id, "snapshot");
  const auto delay = test_read_delay(*ticket.control());
  auto added = add_folder(app.registry(),
                          {args.string("path"), args.string("name"), args.boolean("autoSnapshot"),
                           args.strings("extraGlobs"), id},
                          app.settings_copy(), ticket.control(), delay.get());
  if (!added) {
    finish_ticket(ticket, added);
    // A cancelled first snapshot leaves the folder registered: its watcher
    // starts like any other folder's.
    if (added.error() == kSnapshotCancelled) sync_watchers(app);
    return fail(std::move(added.error()));
  }
  auto repo = app.registry().get_repo(added->repo.id);
  if (!repo) return fail(std::move(repo.error()));
  RepoRecord counted = with_counts(std::move(*repo));
  ticket.finish("done", counted.version_count > 0 ? counted.version_count : 0);
  sync_watchers(app);
  return added_folder_json(counted, added->existing_history);
}

Result<Json> cmd_remove_repo(App& app, const Args& args) {
  const std::string& id = args.string("repoId");
  auto repo = unregister_folder(app.registry(), id);
  if (!repo) return fail(std::move(repo.error()));
  app.forget_vault(id);
  app.automation().forget(id);
  if (args.boolean("deleteData")) return null_or_error(delete_vault(repo->path));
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
