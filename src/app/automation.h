// Automatic snapshots and the snapshot of all folders.
//
// Every folder that should take automatic snapshots (the global switch on,
// the folder's own switch on, not paused) has a watcher in App::watchers:
// a recursive watch of its tree feeding a debouncer; a ticker hands the
// debouncer's quiet batches over a channel to the folder's worker thread,
// which takes at most one "auto" snapshot per batch. Changes inside the
// data directory `.zorvane` alone never count, so the engine's own writes
// never cause a snapshot.
//
// Threads and locks: sync_watchers holds the watcher lock while it changes
// the map (creating or dropping watchers). Dropping a watcher stops its
// watch and ticker (joined) and closes its channel; the worker then ends by
// itself after the batch it is on — nobody waits for it, except
// stop_watchers at shutdown. Workers read the settings and the registry
// under their own locks, one batch at a time.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zorvane {

class App;

// Starts and stops watchers to match the registry and the settings. Running
// watchers keep the debounce interval they were started with; a folder that
// cannot be watched (missing, say) gets no watcher, one line on standard
// error ("[watch] {path}: {reason}", once, not at every retry) and is tried
// again next time. Never fails.
void sync_watchers(App& app);

// Whether a batch of changes under the folder `root` (paths as the watch
// reports them: the root as given, then '/' and the relative path) calls for
// an automatic snapshot: one change lies outside the folder's own `.zorvane`
// directory, or names no path at all (events were lost).
bool batch_counts(const std::vector<TreeChange>& batch, std::string_view root);

// Drops the watchers of folders that are no longer registered (another
// process removed them). Never fails.
void drop_unregistered_watchers(App& app);

// Drops every watcher and waits up to `limit` for the workers to finish the
// batch they are on.
void stop_watchers(App& app, std::chrono::milliseconds limit);

// A "manual" snapshot of every folder that is not paused, in registry order,
// with the message "托盘/快捷键快照", then the event "repos-changed". Writes
// one line per folder that got a version or failed. Never fails.
void snapshot_all(App& app);

}  // namespace zorvane
