// The snapshot engine: one operation, snapshot_folder, turns the present
// state of a folder into a new version, whoever asks for it (the command,
// a new folder's first snapshot, the watcher, the tray, rollback, restore).
//
// A run walks the folder, reads the kept files on all cores, compares with
// the files present in the latest version and records the version, its full
// manifest and the trash records of deleted files in one transaction. Each
// file is read once: hashed and, unless the latest version has that content
// at its path, compressed into the store in the same pass, so what a version
// records is what was read; only a content that must be stored again later
// (a collection in another process took it before the commit) is read a
// second time, and fails the run when it has changed. A file whose stamp is
// exactly as the recorded state (store/file_state.h) has it is not read: its
// recorded hash is its hash. The files a run reads are recorded afresh after
// it, so a run that finds every file as recorded opens none of them. A run takes no lock
// of the application and uses its own database connection, so runs of
// different folders proceed in parallel. Runs of one folder may overlap: the
// recording transaction takes the database's write lock and re-checks that
// the latest version is still the one the run compared against — if another
// run committed meanwhile, the comparison is made again against that
// version — so every version's statuses describe the change from its
// predecessor. Each file's row keeps its permission bits as the walk found
// them, so that a file written back from the history is as open as it was.
// Object storage follows the maintenance protocol of store/maintenance.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/progress.h"
#include "store/registry.h"
#include "store/settings.h"

namespace zorvane {

inline constexpr const char* kReasonNoChange = "内容无变化，未生成版本";
inline constexpr const char* kReasonTooSoon = "未到最小快照间隔，已跳过";

struct SnapshotResult {
  bool created = false;
  std::optional<std::int64_t> seq;
  std::int64_t added = 0;
  std::int64_t modified = 0;
  std::int64_t deleted = 0;
  std::int64_t renamed = 0;
  std::string reason;
};

// Points at which tests may step into a run (to change files after their
// reading, to remove what a collection would, or to let two runs overlap).
// `reading` is told, on a reading thread, of every file whose content the
// run reads. before_record comes after the contents are staged and before
// the write lock is taken.
struct SnapshotHooks {
  std::function<void()> after_walk;
  std::function<void()> after_hashing;
  std::function<void()> before_record;
  std::function<void(const std::string& rel)> reading;
};

// kind is "auto" or "manual"; "auto" also applies the minimum interval.
// control, when given, is told the run's phases and figures; a run it
// cancels before the commit ends with kSnapshotCancelled and writes no
// version and no recorded state (objects it stored stay for a clean-up).
Result<SnapshotResult> snapshot_folder(const RepoRecord& folder, std::string_view kind,
                                       std::string_view message, bool include_large,
                                       const Settings& settings,
                                       const SnapshotHooks* hooks = nullptr,
                                       WorkControl* control = nullptr);

}  // namespace zorvane
