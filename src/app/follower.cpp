#include "app/follower.h"

#include <chrono>

#include "app/app.h"
#include "app/automation.h"
#include "app/command_queue.h"
#include "common/log.h"

namespace zorvane {

namespace {

std::vector<RepoRecord> registered(App& app) {
  auto rows = app.registry().list_repo_rows();
  return rows ? std::move(*rows) : std::vector<RepoRecord>{};
}

}  // namespace

Follower::Follower(App& app)
    : app_(app),
      seen_repos_(registered(app)),
      seen_settings_(app.settings_copy()),
      histories_(app.events()) {
  follow_histories_of(seen_repos_);
  auto watch = app_.os().watch_tree(app_.data_dir(), [this](TreeChange) {
    MutexLock lock(mutex_);
    pending_ = true;
    changed_.notify_one();
  });
  if (!watch) {
    log_err("[watch] " + app_.data_dir().string() + ": " + watch.error());
    return;
  }
  watch_ = std::move(*watch);
  thread_ = std::thread([this] { settle_loop(); });
  // What changed before the watch was in place (another process stepping
  // aside from the watch lease during start-up, say) is picked up at once.
  app_.queue().post([this] { follow(); });
}

Follower::~Follower() {
  watch_.reset();  // no more changes arrive
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A follow() still queued holds `this`: let the queue run it first.
  app_.queue().wait_idle();
}

void Follower::settle_loop() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!pending_ && !stopping_) changed_.wait(mutex_);
    if (stopping_) return;
    // Let a burst of writes settle before reading.
    while (pending_ && !stopping_) {
      pending_ = false;
      changed_.wait_for(mutex_, std::chrono::milliseconds(300));
    }
    if (stopping_) return;
    app_.queue().post([this] { follow(); });
  }
}

void Follower::follow() {
  Settings settings = load_settings(app_.settings_path());
  app_.replace_settings(settings);
  app_.automation().drop_unregistered();
  app_.automation().sync();
  std::vector<RepoRecord> repos = registered(app_);
  follow_histories_of(repos);
  if (repos != seen_repos_ || settings != seen_settings_) {
    seen_repos_ = std::move(repos);
    seen_settings_ = std::move(settings);
    app_.events().emit("repos-changed");
  }
}

void Follower::follow_histories_of(const std::vector<RepoRecord>& repos) {
  std::vector<std::pair<std::string, std::filesystem::path>> folders;
  folders.reserve(repos.size());
  for (const RepoRecord& r : repos) folders.emplace_back(r.id, r.path);
  histories_.set_folders(std::move(folders));
}

}  // namespace zorvane
