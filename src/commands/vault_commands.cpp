// Commands on one folder's history: snapshots and the folder's own patterns.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app/app.h"
#include "commands/commands.h"
#include "common/clock.h"
#include "store/file_list.h"
#include "store/gc.h"
#include "store/history.h"
#include "store/ignore.h"
#include "store/preview.h"
#include "store/retention.h"
#include "store/search.h"
#include "store/snapshot.h"
#include "store/untrack.h"
#include "store/vault.h"
#include "store/version_diff.h"
#include "text/trim.h"

namespace zorvane {

// Builds snapshot hooks that stretch out reading for tests, or returns null when the variable is
// unset or empty. The callback keeps a reference to control, so the hooks must be gone before the
// ticket that owns it.
std::unique_ptr<SnapshotHooks> test_read_delay(const WorkControl& control) {
  // Initialised once, on the first call: changing the environment later in the same process has no
  // effect.
  static const std::optional<std::chrono::milliseconds> delay =
      []() -> std::optional<std::chrono::milliseconds> {
    const char* text = std::getenv("ZORVANE_TEST_READ_DELAY_MS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    // "250" gives 250 ms. Text with no leading number gives 0: hooks are still made, but their
    // loop ends at its first time check.
    return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
  }();
  if (!delay) return nullptr;
  auto hooks = std::make_unique<SnapshotHooks>();
  // One reading at a time: the hashing pool has a worker per core, and the
  // run must last as long on fifteen cores as on two.
  auto one_at_a_time = std::make_shared<Mutex>();
  // The mutex is held by shared pointer so that every copy of this callback locks the same one,
  // even after this function has returned.
  hooks->reading = [&control, one_at_a_time, wait = *delay](const std::string&) {
    MutexLock lock(*one_at_a_time);
    // The deadline is taken after the lock is won. With a wait of 100 ms, three workers arriving
    // together finish after about 100, 200 and 300 ms; a deadline taken before the lock would let
    // all three waits overlap.
    const auto until = std::chrono::steady_clock::now() + wait;
    // Sleeping in slices of at most 5 ms keeps cancelling prompt: a 12 ms wait sleeps about 5, 5
    // and 2 ms and looks at the control before each slice. Once cancelled, later calls pass
    // straight through.
    while (!control.cancelled()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
    }
  };
  return hooks;
}

// Takes a manual snapshot as tracked work. The ticket is begun only once the folder is known, so a
// bad request never appears as work, and from then on success and failure both reach
// finish_ticket.
Result<Json> cmd_take_snapshot(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  WorkTicket ticket = app.work().begin(folder->repo.id, "snapshot");
  // Declared after the ticket, so it is destroyed first; its callback refers to the ticket's
  // control.
  const auto delay = test_read_delay(*ticket.control());
  auto result =
      snapshot_folder(folder->repo, "manual", args.string("message"), args.boolean("includeLarge"),
                      folder->settings, delay.get(), ticket.control());
  // Must come before the return below, which moves the result away.
  finish_ticket(ticket, result, recorded_seq(result));
  return json_or_error(std::move(result));
}

// Answers true when the tracker counted at least one piece of work to cancel, and false when there
// was none, so cancelling an idle folder is not an error. A failed registry lookup is returned
// before the tracker is asked.
Result<Json> cmd_cancel_work(App& app, const Args& args) {
  auto repo = app.registry().get_repo(args.string("repoId"));
  if (!repo) return fail(std::move(repo.error()));
  return Json(app.work().cancel(repo->id) > 0);
}

Result<Json> cmd_get_repo_globs(App& app, const Args& args) {
  // The return type is spelled out because the two returns differ: one is a failure, the other a
  // Json value.
  return with_vault(app, args, [](Db& db) -> Result<Json> {
    auto globs = read_extra_globs(db);
    if (!globs) return fail(std::move(globs.error()));
    return Json(*globs);
  });
}

// Only the new patterns are tested, with the matcher's other list left empty, so a refusal
// concerns what the caller sent. The test comes before the vault is opened, so a refused list
// leaves the stored one as it was.
Result<Json> cmd_set_repo_globs(App& app, const Args& args) {
  // A pattern the walk could not use is refused now, with the walk's own
  // message, rather than stored to empty the file list later.
  if (auto usable = build_ignore_matcher({}, args.strings("globs")); !usable) {
    return fail(std::move(usable.error()));
  }
  return with_vault(app, args, [&](Db& db) {
    return null_or_error(write_extra_globs(db, args.strings("globs")));
  });
}

Result<Json> cmd_untrack_file(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  return null_or_error(untrack_file(*folder->vault, args.string("path")));
}

// Collection records no version, so the ticket is finished without a number. The answer is the
// bare value, not an object.
Result<Json> cmd_run_gc(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  WorkTicket ticket = app.work().begin(folder->repo.id, "gc");
  auto freed = collect_garbage(folder->repo.path, ticket.control());
  finish_ticket(ticket, freed);
  if (!freed) return fail(std::move(freed.error()));
  return Json(*freed);
}

// No ticket is begun and no control is passed, so cmd_cancel_work has nothing of this run to stop.
Result<Json> cmd_prune_versions(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  // The rules apply whether or not automatic pruning is on: the switch
  // only decides whether pruning runs by itself.
  return json_or_error(prune_versions(folder->repo.path, folder->settings.retention, now_seconds(),
                                      args.boolean("dryRun")));
}

Result<Json> cmd_storage_stats(App& app, const Args&) {
  auto rows = app.registry().list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  return json_or_error(storage_stats(*rows));
}

Result<Json> cmd_list_versions(App& app, const Args& args) {
  return with_vault(app, args, [&](Db& db) -> Result<Json> {
    return json_or_error(list_versions(db, args.optional_string("filePath")));
  });
}

Result<Json> cmd_set_tag(App& app, const Args& args) {
  return with_vault(app, args, [&](Db& db) {
    return null_or_error(set_tag(db, args.integer("versionId"), args.string("name")));
  });
}

Result<Json> cmd_remove_tag(App& app, const Args& args) {
  return with_vault(app, args, [&](Db& db) {
    return null_or_error(remove_tag(db, args.integer("versionId"), args.string("name")));
  });
}

Result<Json> cmd_list_trash(App& app, const Args& args) {
  return with_vault(app, args,
                    [&](Db& db) -> Result<Json> { return json_or_error(list_trash(db)); });
}

Result<Json> cmd_list_files(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  // Only the global patterns are passed; the folder's own are kept in its database, where
  // cmd_set_repo_globs writes them.
  auto list = list_files(*folder->vault, folder->repo.path, folder->settings.global_globs);
  if (!list) return fail(std::move(list.error()));
  // The page asks for columns; scripts get the array of FileEntry objects.
  return args.optional_boolean("columns").value_or(false) ? to_columns_json(*list) : to_json(*list);
}

Result<Json> cmd_get_diff(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  // diff_versions gets the bare database and cannot lock the vault itself, so the lock is taken
  // here and held until the answer has been built.
  MutexLock lock(folder->vault->mutex);
  return json_or_error(diff_versions(folder->vault->db, objects_dir(folder->repo.path),
                                     args.string("filePath"), args.integer("fromSeq"),
                                     args.integer("toSeq")));
}

Result<Json> cmd_read_file(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  return json_or_error(read_for_preview(*folder->vault, folder->repo.path, args.string("filePath"),
                                        args.optional_integer("seq")));
}

// Trimming only decides whether the query is blank. The search gets the text as typed, so " foo "
// keeps its spaces. All registry rows are read even when repoId is given; narrowing to one folder
// is left to search_folders.
Result<Json> cmd_search(App& app, const Args& args) {
  // A blank query reads nothing at all, not even the registry.
  if (trim_unicode_space(args.string("query")).empty()) return Json::array();
  auto rows = app.registry().list_repo_rows();
  if (!rows) return fail(std::move(rows.error()));
  return json_or_error(search_folders(*rows, args.string("query"), args.optional_string("repoId")));
}

}  // namespace zorvane
