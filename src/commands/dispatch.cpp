/*
 * Maps a command name to its argument specs and its function, and carries one request through
 * them. dispatch finds the entry, decodes the arguments by its specs and calls the body with the
 * result, turning standard exceptions from the body into failures. handles looks in the same
 * table, so its answer agrees with what dispatch will accept.
 */
#include "commands/dispatch.h"

#include <exception>

#include "commands/commands.h"
#include "common/fill.h"

namespace zorvane {

// The table is built on the first call and then shared by reference for the rest of the program.
const std::vector<CommandSpec>& command_table() {
  using enum ArgType;
  // Keys and types here must match what each body reads from its Args: cmd_remove_repo, for
  // example, asks for the string "repoId" and the boolean "deleteData", and a renamed key would
  // compile but throw when read. The order of the arguments decides which error is reported first.
  static const std::vector<CommandSpec> table = {
      {"browse_folder", {}, cmd_browse_folder},
      {"list_repos", {}, cmd_list_repos},
      {"add_repo",
       {{"path", kString},
        {"name", kString},
        {"autoSnapshot", kBoolean},
        {"extraGlobs", kStringArray}},
       cmd_add_repo},
      {"remove_repo", {{"repoId", kString}, {"deleteData", kBoolean}}, cmd_remove_repo},
      {"untrack_file", {{"repoId", kString}, {"path", kString}}, cmd_untrack_file},
      {"get_repo_globs", {{"repoId", kString}}, cmd_get_repo_globs},
      {"set_repo_globs", {{"repoId", kString}, {"globs", kStringArray}}, cmd_set_repo_globs},
      {"set_repo_paused", {{"repoId", kString}, {"paused", kBoolean}}, cmd_set_repo_paused},
      {"take_snapshot",
       {{"repoId", kString}, {"message", kString}, {"includeLarge", kBoolean}},
       cmd_take_snapshot},
      {"list_files", {{"repoId", kString}, {"columns", kOptionalBoolean}}, cmd_list_files},
      {"list_versions", {{"repoId", kString}, {"filePath", kOptionalString}}, cmd_list_versions},
      {"get_diff",
       {{"repoId", kString}, {"filePath", kString}, {"fromSeq", kInteger}, {"toSeq", kInteger}},
       cmd_get_diff},
      {"read_file",
       {{"repoId", kString}, {"filePath", kString}, {"seq", kOptionalInteger}},
       cmd_read_file},
      {"rollback",
       {{"repoId", kString}, {"filePath", kOptionalString}, {"toSeq", kInteger}},
       cmd_rollback},
      {"set_tag", {{"repoId", kString}, {"versionId", kInteger}, {"name", kString}}, cmd_set_tag},
      {"remove_tag",
       {{"repoId", kString}, {"versionId", kInteger}, {"name", kString}},
       cmd_remove_tag},
      {"list_trash", {{"repoId", kString}}, cmd_list_trash},
      {"restore_trash", {{"repoId", kString}, {"trashId", kInteger}}, cmd_restore_trash},
      {"purge_trash", {{"repoId", kString}, {"trashId", kInteger}}, cmd_purge_trash},
      {"storage_stats", {}, cmd_storage_stats},
      {"run_gc", {{"repoId", kString}}, cmd_run_gc},
      {"prune_versions", {{"repoId", kString}, {"dryRun", kBoolean}}, cmd_prune_versions},
      {"search", {{"query", kString}, {"repoId", kOptionalString}}, cmd_search},
      {"get_settings", {}, cmd_get_settings},
      {"save_settings", {{"settings", kSettings}}, cmd_save_settings},
      {"open_in_explorer", {{"path", kString}}, cmd_open_in_explorer},
      {"cancel_work", {{"repoId", kString}}, cmd_cancel_work},
  };
  return table;
}

// An empty optional means that nobody handles the name; a failed Result inside it means that the
// command was found but did not succeed. Callers must test the two separately.
std::optional<Result<Json>> dispatch(App& app, std::string_view command, const Json& arguments) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name != command) continue;
    // Checked before decoding, so bad arguments to such a command bring no argument error.
    if (spec.body == nullptr) return std::nullopt;
    auto args = decode_args(spec.name, spec.args, arguments);
    if (!args) return Result<Json>(fail(std::move(args.error())));
    // Reading an argument under the wrong type also ends here, as std::get throws
    // std::bad_variant_access.
    try {
      return spec.body(app, *args);
    } catch (const std::exception& e) {
      // Nothing may escape a command; an unexpected library failure becomes
      // its message like every other failure.
      return Result<Json>(fail(e.what()));
    }
  }
  return std::nullopt;
}

bool handles(std::string_view command) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == command) return spec.body != nullptr;
  }
  return false;
}

// Only formats the name; it does not consult the table.
std::string unknown_command_message(std::string_view command) {
  return fill("未知命令: {}", command);
}

}  // namespace zorvane
