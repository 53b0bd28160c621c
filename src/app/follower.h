// The follower: picks up what other processes change in the data directory —
// folders added, paused or removed with `zorvane-cli call`, settings saved
// elsewhere — while this process runs.
//
// It watches the data directory (registry.db changes through its
// write-ahead log, settings.json is replaced, the watch lease's files are
// written and closed); once when it starts, and a quiet moment (300 ms) after
// a burst of changes it posts one task to the command queue, so following
// never overlaps a command: reload the settings, drop the watchers of
// folders no longer registered, start the ones now wanted, and, when the
// folder list or the settings differ from what it saw last, emit
// "repos-changed" so an open page refreshes. The histories of the folders it
// sees registered are followed too (app/history_follower.h): a version or tag
// recorded by any process reaches an open page as "history-changed".
//
// When the data directory cannot be watched, one line "[watch] DIR: reason"
// goes to standard error and nothing is followed. Dropping the follower stops
// the watch and its thread (joined).
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "app/history_follower.h"
#include "common/mutex.h"
#include "platform/os.h"
#include "store/registry.h"
#include "store/settings.h"

namespace zorvane {

class App;

class Follower {
 public:
  explicit Follower(App& app);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

 private:
  void settle_loop();
  void follow();  // on the command thread
  void follow_histories_of(const std::vector<RepoRecord>& repos);

  App& app_;
  Mutex mutex_;
  CondVar changed_;
  bool pending_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Seen last by follow(), which alone touches them (command thread).
  std::vector<RepoRecord> seen_repos_;
  Settings seen_settings_;
  HistoryFollower histories_;
  std::unique_ptr<TreeWatch> watch_;
  std::thread thread_;
};

}  // namespace zorvane
