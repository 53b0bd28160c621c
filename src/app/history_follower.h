// The history follower: notices what happens to the histories of the
// registered folders — a version recorded, old versions pruned, a tag set or
// removed — whichever process did it (`zorvane-cli call`, the watch service,
// another window's program, this process itself), and emits
// "history-changed" so that every open page shows it within about a second.
//
// Every half second it looks at each folder's metadata database files
// (metadata.db and its write-ahead log: inode, size, modification time) —
// two `stat` calls per folder, nothing opened. Only when they moved does it
// open the database for reading and compare the folder's HistoryMark with
// the one it saw last: the caches beside the history (the file list's
// counts, the recorded state) move the files but not the mark, and nothing
// is emitted for them. A folder seen for the first time is only remembered.
// It looks instead of waiting for a file-system watch so that it sees every
// writer's commits, also where a watch sees only this machine's writes (a
// network share), with one thread however many folders there are.
//
// The change is "recorded" when versions were only added (the page shows the
// newest), "rewritten" when a version it may show is gone (pruned, or the
// history replaced), "tagged" when only tags changed.
//
// Thread safety: set_folders may be called from any thread; the looking
// runs on the follower's own thread, which the destructor joins.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/event_hub.h"
#include "common/mutex.h"
#include "store/history.h"

namespace zorvane {

// What the metadata database's files look like on disk; equal stamps mean
// nobody wrote to them in between (as far as the file system can tell).
struct VaultFilesStamp {
  struct File {
    bool present = false;
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const File&) const = default;
  };
  File db, wal;
  bool operator==(const VaultFilesStamp&) const = default;
};
VaultFilesStamp vault_files_stamp(const std::filesystem::path& root);

// The kind of change from one mark to the next, or nothing when they are
// equal.
std::optional<std::string> history_change(const HistoryMark& before, const HistoryMark& after);

class HistoryFollower {
 public:
  explicit HistoryFollower(EventHub& events,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(500));
  ~HistoryFollower();
  HistoryFollower(const HistoryFollower&) = delete;
  HistoryFollower& operator=(const HistoryFollower&) = delete;

  // The folders to follow, as (id, path); one left out is forgotten.
  void set_folders(std::vector<std::pair<std::string, std::filesystem::path>> folders);

  // Returns once the follower has looked at every folder given before the
  // call: a change made after it returns is reported.
  void settle();

 private:
  struct Seen {
    std::filesystem::path path;
    VaultFilesStamp stamp;
    std::optional<HistoryMark> mark;  // none until it could be read
  };
  void loop();
  void look(const std::vector<std::pair<std::string, std::filesystem::path>>& folders);

  EventHub& events_;
  const std::chrono::milliseconds interval_;
  Mutex mutex_;
  CondVar wake_;
  CondVar looked_;
  std::uint64_t rounds_ GUARDED_BY(mutex_) = 0;       // looks completed
  std::uint64_t hurry_until_ GUARDED_BY(mutex_) = 0;  // no pause before this many
  std::vector<std::pair<std::string, std::filesystem::path>> folders_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::string, Seen> seen_;  // the follower's thread alone
  std::thread thread_;
};

}  // namespace zorvane
