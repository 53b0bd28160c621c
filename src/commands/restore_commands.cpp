// rollback, restore_trash and purge_trash: the commands that change a folder
// from its history (the work itself is the store's, store/restore.h).
#include "commands/commands.h"
#include "store/restore.h"

namespace zorvane {

Result<Json> cmd_rollback(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  WorkTicket ticket = app.work().begin(folder->repo.id, "rollback");
  auto result =
      rollback_folder(*folder->vault, folder->repo, folder->settings,
                      args.optional_string("filePath"), args.integer("toSeq"), ticket.control());
  finish_ticket(ticket, result, recorded_seq(result));
  return json_or_error(std::move(result));
}

Result<Json> cmd_restore_trash(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  auto result =
      restore_trash_record(*folder->vault, folder->repo, folder->settings, args.integer("trashId"));
  // A restore is quick (one file) and not cancelled; its version still
  // reaches every page.
  if (recorded_seq(result))
    app.work().begin(folder->repo.id, "snapshot").finish("done", recorded_seq(result));
  return json_or_error(std::move(result));
}

Result<Json> cmd_purge_trash(App& app, const Args& args) {
  return with_vault(app, args, [&](Db& db) {
    return null_or_error(purge_trash_record(db, args.integer("trashId")));
  });
}

}  // namespace zorvane
