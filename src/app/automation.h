// Automatic snapshots and the snapshot of all folders.
//
// Every folder that should take automatic snapshots (the global switch on,
// the folder's own switch on, not paused) has a watcher in the Automation:
// a recursive watch of its tree feeding a debouncer; a ticker hands the
// debouncer's quiet batches over a channel to the folder's worker thread,
// which takes at most one "auto" snapshot per batch. Changes inside the
// data directory `.zorvane` alone never count, so the engine's own writes
// never cause a snapshot.
//
// Threads and locks: sync() holds the watcher lock while it changes
// the map (creating or dropping watchers). Dropping a watcher stops its
// watch and ticker (joined) and closes its channel; the worker then ends by
// itself after the batch it is on — nobody waits for it, except
// stop() at shutdown. Workers read the settings and the registry
// under their own locks, one batch at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/watch_lease.h"
#include "common/mutex.h"
#include "platform/os.h"

namespace zorvane {

class App;
struct FolderWatcher;  // a running watch of one folder

// The watchers of one process. App owns it; nobody else reaches into the
// map.
class Automation {
 public:
  explicit Automation(App& app) : app_(app) {}
  ~Automation();  // drops every watcher (their workers end by themselves)
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Whether this process keeps folders watched: the desktop program, the
  // `zorvane-cli watch` daemon and the local server do; a one-shot
  // `zorvane-cli call` does not (it would be gone before any change
  // settles; a running daemon notices the registry change instead). Such a
  // process watches only while it holds the watch lease (app/watch_lease.h)
  // of its data directory, in which the desktop program comes first. Called
  // once, before the first sync().
  void enable(WatchRole role = WatchRole::kBackground);
  bool enabled() const { return enabled_; }

  // Starts and stops watchers to match the registry and the settings.
  // Running watchers keep the debounce interval they were started with; a
  // folder that cannot be watched (missing, say) gets no watcher, one line
  // on standard error ("[watch] {path}: {reason}", once, not at every
  // retry) and is tried again next time. While another process holds the
  // watch lease, every watcher is dropped and the lease given up, and one
  // line on standard error says so; another says when watching resumes.
  // Never fails.
  void sync();

  // Drops the watchers of folders that are no longer registered (another
  // process removed them). Never fails.
  void drop_unregistered();

  // Drops the watcher of one folder (it was removed).
  void forget(std::string_view repo_id);

  // Drops every watcher and waits up to `limit` for the workers to finish
  // the batch they are on. True when they all did.
  bool stop(std::chrono::milliseconds limit);

  // Whether a folder's old versions may be pruned after an automatic
  // snapshot at `now`: yes the first time, then once kPruneInterval has
  // passed since the last yes. Kept per folder for the life of the process,
  // whatever happens to its watcher. Thread-safe.
  static constexpr std::chrono::hours kPruneInterval{1};
  bool claim_prune(std::string_view repo_id, std::chrono::steady_clock::time_point now);

 private:
  void step_aside();

  App& app_;
  std::atomic<bool> enabled_{false};
  Mutex mutex_;  // the watcher lock
  std::map<std::string, std::shared_ptr<FolderWatcher>, std::less<>> watchers_ GUARDED_BY(mutex_);
  // Folders whose watch could not start → the line that said so.
  std::map<std::string, std::string> reported_failures_ GUARDED_BY(mutex_);
  // Worker threads of watchers that have not ended yet (they end on their
  // own once their watcher is dropped); only stop() waits for them.
  std::atomic<int> live_workers_{0};

  Mutex prune_mutex_;  // guards only last_prune_
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_prune_
      GUARDED_BY(prune_mutex_);

  // Which process of the user watches; set by enable(), before enabled_.
  std::unique_ptr<WatchLease> lease_;
  // Whether the watchers were dropped for another process.
  bool stepped_aside_ GUARDED_BY(mutex_) = false;
};

// Starts and stops watchers to match the registry and the settings: the
// automation's sync(), as the commands that change either call it.
void sync_watchers(App& app);

// Whether a batch of changes under the folder `root` (paths as the watch
// reports them: the root as given, then '/' and the relative path) calls for
// an automatic snapshot: one change lies outside the folder's own `.zorvane`
// directory, or names no path at all (events were lost).
bool batch_counts(const std::vector<TreeChange>& batch, std::string_view root);

// A "manual" snapshot of every folder that is not paused, in registry order,
// with the message "托盘/快捷键快照", then the event "repos-changed". Writes
// one line per folder that got a version or failed. Never fails. Runs on the
// command thread (tray, hotkey) or the caller's.
void snapshot_all(App& app);

}  // namespace zorvane
