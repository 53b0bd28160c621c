#include "app/automation.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/debouncer.h"
#include "common/byte_size.h"
#include "common/clock.h"
#include "common/fill.h"
#include "common/log.h"
#include "store/retention.h"
#include "store/snapshot.h"

namespace zorvane {

namespace {

using Batch = std::vector<TreeChange>;

// From the ticker to the worker. Closing it ends the worker after the batch
// it is on; batches still queued then are dropped.
class BatchChannel {
 public:
  void push(Batch batch) {
    {
      MutexLock lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(batch));
    }
    changed_.notify_one();
  }
  void close() {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  std::optional<Batch> pop() {
    MutexLock lock(mutex_);
    while (!closed_ && queue_.empty()) changed_.wait(mutex_);
    if (closed_) return std::nullopt;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    return batch;
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  std::deque<Batch> queue_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Thins the folder's old versions by the retention rules; one line when
// something was removed or the pruning failed.
void prune_after_snapshot(const RepoRecord& repo, const RetentionSettings& rules) {
  auto pruned = prune_versions(repo.path, rules, now_seconds(), /*dry_run=*/false);
  if (!pruned) {
    log_err(fill("[prune] {}/{}: {}", repo.name, repo.path, pruned.error()));
  } else if (!pruned->removed.empty()) {
    log_out(fill("[prune] {}: 删除 {} 个旧版本，释放 {}", repo.name, pruned->removed.size(),
                 format_bytes(pruned->freed_bytes)));
  }
}

void watch_worker(App& app, const std::string& id, const std::string& root,
                  const std::shared_ptr<BatchChannel>& channel) {
  while (auto batch = channel->pop()) {
    if (!batch_counts(*batch, root)) continue;
    const Settings settings = app.settings_copy();
    auto repo = app.registry().get_repo(id);
    if (!repo) continue;  // removed meanwhile
    if (!settings.auto_snapshot_enabled || !repo->auto_snapshot || repo->paused) continue;
    WorkTicket ticket = app.work().begin(repo->id, "snapshot");
    auto result = snapshot_folder(*repo, "auto", "", false, settings, nullptr, ticket.control());
    finish_ticket(ticket, result, result && result->created ? result->seq.value_or(0) : 0);
    if (!result) {
      log_err(fill("[auto] {}/{}: {}", repo->name, repo->path, result.error()));
    } else if (result->created) {
      log_out(fill("[auto] {} -> v{} (+{} ~{} -{})", repo->name, result->seq.value_or(0),
                   result->added, result->modified, result->deleted));
      if (settings.retention.enabled &&
          app.automation().claim_prune(id, std::chrono::steady_clock::now())) {
        prune_after_snapshot(*repo, settings.retention);
      }
    }
  }
}

// Seconds of quiet before a batch: 0 acts as 1; absurdly long values are
// capped where the clock can still count them.
std::chrono::milliseconds debounce_timeout(std::uint64_t secs) {
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, kMaxSecs)));
}

}  // namespace

struct FolderWatcher {
  explicit FolderWatcher(std::chrono::milliseconds timeout)
      : channel(std::make_shared<BatchChannel>()), debouncer(timeout) {}

  ~FolderWatcher() {
    watch.reset();  // no more changes arrive
    {
      MutexLock lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
    channel->close();
  }

  void add(TreeChange change) {
    {
      MutexLock lock(mutex);
      debouncer.add(change, Debouncer::Clock::now());
    }
    wake.notify_all();
  }

  void tick_until_stopped() {
    MutexLock lock(mutex);
    const auto period =
        std::max<Debouncer::Clock::duration>(debouncer.timeout() / 4, std::chrono::milliseconds(1));
    for (;;) {
      // Nothing pending: sleep until a change arrives, so an idle watcher
      // costs no processor time at all.
      while (!stopping && debouncer.empty()) wake.wait(mutex);
      if (stopping) return;
      // One period on, changes arriving meanwhile; a stop ends the wait.
      const auto tick = Debouncer::Clock::now() + period;
      for (bool woken = true; woken && !stopping;) woken = wake.wait_until(mutex, tick);
      if (stopping) return;
      Batch batch = debouncer.take_quiet(Debouncer::Clock::now());
      if (!batch.empty()) channel->push(std::move(batch));
    }
  }

  std::shared_ptr<BatchChannel> channel;
  Mutex mutex;
  Debouncer debouncer GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  CondVar wake;
  std::thread ticker;
  std::unique_ptr<TreeWatch> watch;
};

namespace {

Result<std::shared_ptr<FolderWatcher>> start_watcher(App& app, std::atomic<int>& live_workers,
                                                     const RepoRecord& repo,
                                                     std::chrono::milliseconds timeout) {
  auto watcher = std::make_shared<FolderWatcher>(timeout);
  FolderWatcher* raw = watcher.get();  // outlives the watch: ~FolderWatcher stops it first
  auto watch =
      app.os().watch_tree(repo.path, [raw](TreeChange change) { raw->add(std::move(change)); });
  if (!watch) return fail(std::move(watch.error()));
  watcher->watch = std::move(*watch);
  watcher->ticker = std::thread([raw] { raw->tick_until_stopped(); });
  live_workers.fetch_add(1);
  std::thread([&app, &live_workers, id = repo.id, root = repo.path, channel = watcher->channel] {
    watch_worker(app, id, root, channel);
    live_workers.fetch_sub(1);
  }).detach();
  return watcher;
}

}  // namespace

bool batch_counts(const std::vector<TreeChange>& batch, std::string_view root) {
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  // Only the folder's own data directory is the store: `.zorvane` as the
  // first component below the root, not any path with ".zorvane" in it.
  auto in_store = [&](std::string_view path) {
    if (!path.starts_with(prefix)) return false;
    const std::string_view rel = path.substr(prefix.size());
    return rel.substr(0, rel.find('/')) == kVaultDirName;
  };
  return std::any_of(batch.begin(), batch.end(), [&](const TreeChange& change) {
    return std::none_of(change.paths.begin(), change.paths.end(), in_store);
  });
}

Automation::~Automation() {
  MutexLock lock(mutex_);
  watchers_.clear();
}

bool Automation::claim_prune(std::string_view repo_id, std::chrono::steady_clock::time_point now) {
  MutexLock lock(prune_mutex_);
  auto it = last_prune_.find(repo_id);
  if (it != last_prune_.end() && now - it->second < kPruneInterval) return false;
  last_prune_.insert_or_assign(std::string(repo_id), now);
  return true;
}

void Automation::enable(WatchRole role) {
  lease_ = std::make_unique<WatchLease>(app_.data_dir(), role);
  enabled_ = true;
}

// Another process holds the watch lease: its watchers see the same changes,
// so ours go first, and then the lease, which tells the other it may start.
void Automation::step_aside() {
  const bool desktop = lease_->desktop_elsewhere();
  bool first = false;
  {
    MutexLock lock(mutex_);
    watchers_.clear();
    first = !std::exchange(stepped_aside_, true);
  }
  lease_->release();
  // The desktop program only waits for a moment, until the other process
  // has stepped aside: nothing to say.
  if (first && lease_->role() == WatchRole::kBackground) {
    log_err(desktop ? "[watch] 桌面程序 zorvane 正在运行，由它自动快照；它退出后本进程继续监视"
                    : "[watch] 另一个 Zorvane 进程正在自动快照；它退出后本进程继续监视");
  }
}

void Automation::sync() {
  if (!enabled_) return;
  if (!lease_->acquire()) {
    step_aside();
    return;
  }
  const Settings settings = app_.settings_copy();
  auto rows = app_.registry().list_repo_rows();
  const std::vector<RepoRecord> repos = rows ? std::move(*rows) : std::vector<RepoRecord>{};
  bool resumed = false;
  {
    MutexLock lock(mutex_);
    resumed = std::exchange(stepped_aside_, false);
  }
  if (resumed && lease_->role() == WatchRole::kBackground)
    log_err("[watch] 继续监视，自动快照恢复");
  MutexLock lock(mutex_);
  for (const RepoRecord& repo : repos) {
    const bool wanted = settings.auto_snapshot_enabled && repo.auto_snapshot && !repo.paused;
    auto it = watchers_.find(repo.id);
    if (it != watchers_.end() && !wanted) {
      watchers_.erase(it);
    } else if (it == watchers_.end() && wanted) {
      auto watcher =
          start_watcher(app_, live_workers_, repo, debounce_timeout(settings.debounce_secs));
      if (!watcher) {
        // Said once, not at every retry; again only when the reason changes
        // or after the watch has run (or was not wanted) in between.
        std::string line = fill("[watch] {}: {}", repo.path, watcher.error());
        auto [said, fresh] = reported_failures_.try_emplace(repo.id, line);
        if (fresh || said->second != line) {
          said->second = std::move(line);
          log_err(said->second);
        }
        continue;
      }
      reported_failures_.erase(repo.id);
      watchers_.emplace(repo.id, std::move(*watcher));
    }
    if (!wanted) reported_failures_.erase(repo.id);
  }
}

void Automation::drop_unregistered() {
  auto rows = app_.registry().list_repo_rows();
  if (!rows) return;
  std::set<std::string, std::less<>> registered;
  for (const auto& repo : *rows) registered.insert(repo.id);
  MutexLock lock(mutex_);
  std::erase_if(watchers_, [&](const auto& entry) { return !registered.contains(entry.first); });
}

void Automation::forget(std::string_view repo_id) {
  std::shared_ptr<FolderWatcher> dropped;
  MutexLock lock(mutex_);  // held while the watcher is dropped, as sync() does
  if (auto it = watchers_.find(repo_id); it != watchers_.end()) {
    dropped = std::move(it->second);
    watchers_.erase(it);
  }
  dropped.reset();
}

bool Automation::stop(std::chrono::milliseconds limit) {
  {
    MutexLock lock(mutex_);
    watchers_.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (live_workers_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return live_workers_.load() == 0;
}

void sync_watchers(App& app) {
  app.automation().sync();
}

void snapshot_all(App& app) {
  const Settings settings = app.settings_copy();
  auto rows = app.registry().list_repo_rows();
  if (!rows) {
    log_err(fill("[snapshot_all] {}", rows.error()));
    return;
  }
  for (const RepoRecord& repo : *rows) {
    if (repo.paused) continue;
    WorkTicket ticket = app.work().begin(repo.id, "snapshot");
    auto result = snapshot_folder(repo, "manual", "托盘/快捷键快照", false, settings, nullptr,
                                  ticket.control());
    finish_ticket(ticket, result, result && result->created ? result->seq.value_or(0) : 0);
    if (!result) {
      log_err(fill("[manual] {}: {}", repo.name, result.error()));
    } else if (result->created) {
      log_out(fill("[manual] {} -> v{} (+{} ~{} -{})", repo.name, result->seq.value_or(0),
                   result->added, result->modified, result->deleted));
    }
  }
  app.events().emit("repos-changed");
}

}  // namespace zorvane
