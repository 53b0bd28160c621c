#include "app/history_follower.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/vault.h"

namespace zorvane {

namespace {

VaultFilesStamp::File stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The folder's mark now; nothing for a folder without versions' database
// (a vault never made, a folder gone or on a drive not mounted) or one that
// cannot be read this time.
std::optional<HistoryMark> mark_of(const std::filesystem::path& root) {
  auto db = open_vault_for_reading(root);
  if (!db) return std::nullopt;
  if (!*db) return HistoryMark{};
  auto mark = read_history_mark(**db);
  if (!mark) return std::nullopt;
  return *mark;
}

}  // namespace

VaultFilesStamp vault_files_stamp(const std::filesystem::path& root) {
  const auto file = vault_dir(root) / "metadata.db";
  VaultFilesStamp stamp;
  stamp.db = stamp_of(file);
  stamp.wal = stamp_of(std::filesystem::path(file.string() + "-wal"));
  return stamp;
}

std::optional<std::string> history_change(const HistoryMark& before, const HistoryMark& after) {
  if (before == after) return std::nullopt;
  const bool same_versions =
      before.versions == after.versions && before.latest_seq == after.latest_seq;
  if (same_versions) return "tagged";
  // Versions only added: every one new, numbered after the newest before.
  const bool only_added = after.latest_seq > before.latest_seq &&
                          after.versions - before.versions == after.latest_seq - before.latest_seq;
  return only_added ? "recorded" : "rewritten";
}

HistoryFollower::HistoryFollower(EventHub& events, std::chrono::milliseconds interval)
    : events_(events), interval_(interval) {
  thread_ = std::thread([this] { loop(); });
}

HistoryFollower::~HistoryFollower() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HistoryFollower::set_folders(
    std::vector<std::pair<std::string, std::filesystem::path>> folders) {
  {
    MutexLock lock(mutex_);
    folders_ = std::move(folders);
  }
  wake_.notify_all();  // a new folder is remembered at once
}

void HistoryFollower::settle() {
  MutexLock lock(mutex_);
  // The look in progress may have begun before the call.
  const std::uint64_t target = rounds_ + 2;
  hurry_until_ = std::max(hurry_until_, target);
  wake_.notify_all();
  while (rounds_ < target && !stopping_) looked_.wait(mutex_);
}

void HistoryFollower::loop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    const auto folders = folders_;
    lock.unlock();
    look(folders);
    lock.lock();
    ++rounds_;
    looked_.notify_all();
    if (!stopping_ && rounds_ >= hurry_until_) wake_.wait_for(mutex_, interval_);
  }
}

void HistoryFollower::look(
    const std::vector<std::pair<std::string, std::filesystem::path>>& folders) {
  std::map<std::string, Seen> now;
  for (const auto& [id, path] : folders) {
    const VaultFilesStamp stamp = vault_files_stamp(path);
    auto known = seen_.find(id);
    if (known != seen_.end() && known->second.path == path) {
      Seen seen = std::move(known->second);
      seen_.erase(known);
      if (seen.mark && seen.stamp == stamp) {
        now.emplace(id, std::move(seen));
        continue;
      }
      // The stamp is taken before the mark is read, so a commit between the
      // two moves the files again and is looked at next time.
      std::optional<HistoryMark> mark = mark_of(path);
      if (!mark) {
        now.emplace(id, std::move(seen));  // tried again next time
        continue;
      }
      if (seen.mark) {
        if (auto change = history_change(*seen.mark, *mark)) {
          events_.emit(Event{"history-changed", std::nullopt,
                             HistoryChange{id, *change, mark->latest_seq, mark->versions}});
        }
      }
      now.emplace(id, Seen{path, stamp, mark});
      continue;
    }
    now.emplace(id, Seen{path, stamp, mark_of(path)});
  }
  seen_ = std::move(now);
}

}  // namespace zorvane
