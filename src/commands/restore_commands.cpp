// rollback, restore_trash and purge_trash: the commands that change a folder
// from its history (the work itself is the store's, store/restore.h).
#include "commands/commands.h"
#include "store/restore.h"

namespace zorvane {

Result<Json> cmd_rollback(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  return json_or_error(rollback_folder(*folder->vault, folder->repo, folder->settings,
                                       args.optional_string("filePath"), args.integer("toSeq")));
}

Result<Json> cmd_restore_trash(App& app, const Args& args) {
  auto folder = folder_context(app, args);
  if (!folder) return fail(std::move(folder.error()));
  return json_or_error(restore_trash_record(*folder->vault, folder->repo, folder->settings,
                                            args.integer("trashId")));
}

Result<Json> cmd_purge_trash(App& app, const Args& args) {
  return with_vault(app, args, [&](Db& db) {
    return null_or_error(purge_trash_record(db, args.integer("trashId")));
  });
}

}  // namespace zorvane
