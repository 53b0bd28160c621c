#include "store/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/mutex.h"
#include "common/os_error.h"
#include "store/pool.h"
#include "store/safe_path.h"

namespace zorvane {

namespace {

// One entry of a listed directory. Its name, and its recorded form when that
// differs (store/safe_path.h), are kept in the listing's text, NUL-ended, so
// that a directory of any size costs a few allocations, not several per
// entry.
struct Entry {
  std::uint32_t name_at = 0, recorded_at = 0;
  std::uint16_t name_size = 0, recorded_size = 0;
  unsigned char type = DT_UNKNOWN;
};

// A directory's entries, sorted (sorts_before), with the type of each. One
// per depth of a walker, used again for every directory at that depth.
struct Listing {
  std::string text;
  std::vector<Entry> entries;
  bool has_dot_ignore = false, has_gitignore = false, has_git = false;

  std::string_view name(const Entry& e) const { return {text.data() + e.name_at, e.name_size}; }
  const char* c_name(const Entry& e) const { return text.data() + e.name_at; }
  std::string_view recorded(const Entry& e) const {
    return {text.data() + e.recorded_at, e.recorded_size};
  }
};

// Directories sort as if their names ended in '/', so that a depth-first
// walk over sorted directories yields paths in byte order: "a.b" before the
// files of "a", which come before "a0".
bool sorts_before(std::string_view a, bool a_dir, std::string_view b, bool b_dir) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
  auto next = [n](std::string_view r, bool dir) -> int {
    if (r.size() > n) return static_cast<unsigned char>(r[n]);
    return dir ? '/' : -1;
  };
  return next(a, a_dir) < next(b, b_dir);
}

// The directories nearest the root keep their descriptors while the walk is
// below them; deeper ones give theirs up and find the directory again
// through ".." of the child they return from. So a walk holds at most this
// many descriptors (and one more) however deep the tree is.
constexpr std::size_t kKeptLevels = 32;

// A directory on the walk's path. Its descriptor is -1 while given up; the
// identity noted then tells whether the directory found again through ".."
// is still the same one (a child moved elsewhere meanwhile has another
// parent, and the walk then fails rather than list the wrong directory).
struct OpenDir {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// Reads a small ignore file relative to a directory descriptor. A missing
// file is no rules; `strict` makes any other problem an error.
Result<std::string> read_at(int dirfd, const char* name, bool strict) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || !strict) return std::string();
    return fail(os_error_text(errno));
  }
  Fd file(fd);
  auto text = read_up_to(file.fd, UINT64_MAX);
  if (!text && !strict) return std::string();
  return text;
}

// The info/exclude file of a work tree whose `.git` is in `dirfd`: inside
// the `.git` directory, or where a "gitdir: …" file points.
std::filesystem::path git_exclude_path(int dirfd, const std::filesystem::path& dir) {
  struct stat st {};
  if (::fstatat(dirfd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return dir / ".git" / "info" / "exclude";
  auto text = read_at(dirfd, ".git", false);
  if (!text || !text->starts_with("gitdir:")) return {};
  std::string target = text->substr(7);
  while (!target.empty() &&
         (target.back() == '\n' || target.back() == '\r' || target.back() == ' ')) {
    target.pop_back();
  }
  while (!target.empty() && target.front() == ' ') target.erase(0, 1);
  std::filesystem::path p(target);
  return (p.is_absolute() ? p : dir / p) / "info" / "exclude";
}

std::int64_t seconds_since_epoch(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

void set_metadata(FileRecord& f, const struct stat& st) {
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = seconds_since_epoch(st);
  f.stamp = stamp_of(st);
  f.mode = st.st_mode & 0777;
}

// Gone or no longer a directory on the way: the file is not there.
bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// The root's subdirectories as tasks, taken once each by whichever thread
// comes for them: the walk's own, and the thread that did the caller's other
// work beside the walk, once that is done.
class SharedTasks {
 public:
  // Makes `count` tasks known (none when the walk ended before reaching the
  // subdirectories) and wakes whoever waits for them. Only the first call
  // counts.
  void publish(std::size_t count) {
    MutexLock lock(mutex_);
    if (published_) return;
    published_ = true;
    count_ = count;
    changed_.notify_all();
  }

  // Runs tasks until none is left; with `wait`, waits for them to be known
  // first, otherwise takes none while they are not.
  template <class Run>
  void work(Run&& run, bool wait) {
    std::size_t count = 0;
    {
      MutexLock lock(mutex_);
      while (wait && !published_) changed_.wait(mutex_);
      if (!published_) return;
      count = count_;
    }
    for (std::size_t t; (t = next_.fetch_add(1, std::memory_order_relaxed)) < count;) {
      run(t);
      MutexLock lock(mutex_);
      if (++done_ == count_) changed_.notify_all();
    }
  }

  // Waits until every task has run.
  void wait_done() {
    MutexLock lock(mutex_);
    while (done_ < count_) changed_.wait(mutex_);
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  bool published_ GUARDED_BY(mutex_) = false;
  std::size_t count_ GUARDED_BY(mutex_) = 0;
  std::size_t done_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::size_t> next_{0};
};

class Walker {
 public:
  // With `stamps`, every file's metadata is read as the walk lists it,
  // relative to the directory's descriptor it holds anyway (no directory is
  // opened twice, no path looked up again), and the directories are not
  // kept for a later reading.
  Walker(const std::filesystem::path& root, const IgnoreMatcher& matcher, bool stamps)
      : root_(root), matcher_(matcher), stamps_(stamps) {}

  // `beside` (if any) runs on a thread of its own from the start, which then
  // helps with the subdirectories; with a single core it runs first. The
  // walk does not count on that thread: where the system leaves it waiting
  // on the walk's own core, the walk's other threads get on without it.
  Result<FolderListing> run(const std::function<void()>& beside = {}) {
    std::jthread helper;
    if (beside && worker_count() > 1) {
      helper = std::jthread([this, &beside] {
        beside();
        tasks_.work([this](std::size_t t) { walk_task(t); }, true);
      });
    } else if (beside) {
      beside();
    }
    auto listing = walk_root();
    tasks_.publish(0);  // a walk that ended early: no tasks to wait for
    if (helper.joinable()) helper.join();
    return listing;
  }

 private:
  Result<FolderListing> walk_root() {
    auto global = read_whole_file(git_global_excludes_path());
    if (global) global_ = RuleSet::parse(*global);
    global_rules_ = &global_;

    OpenDir rootdir{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (rootdir.fd < 0) return fail(os_error_text(errno));
    const Listing& entries = level(0);
    if (auto listed = list(rootdir.fd, level(0)); !listed) {
      ::close(rootdir.fd);
      return fail(std::move(listed.error()));
    }
    auto above = ancestors(entries.has_git);
    if (!above) {
      ::close(rootdir.fd);
      return fail(std::move(above.error()));
    }
    path_.push_back(&rootdir);
    defer_ = worker_count() > 1;
    rel_.clear();
    abs_ = root_.string();
    auto st = walk_dir(rootdir, 0, *above);
    defer_ = false;
    path_.clear();
    if (st) st = walk_deferred(rootdir.fd);
    if (rootdir.fd >= 0) ::close(rootdir.fd);
    if (!st) return fail(std::move(st.error()));
    return std::move(out_);
  }

  // The listing kept for directories at `depth` below the walker's first.
  Listing& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.push_back(std::make_unique<Listing>());
    return *levels_[depth];
  }

  // Lists a directory into `out`; an entry gone before its type could be
  // learnt is left out.
  Status list(int dirfd, Listing& out) {
    out.text.clear();
    out.entries.clear();
    out.has_dot_ignore = out.has_gitignore = out.has_git = false;
    // Read straight from the descriptor (no stream of its own to set up):
    // every directory is listed once, from a descriptor opened for it.
    for (;;) {
      const ssize_t got = ::getdents64(dirfd, buffer_.get(), kBufferSize);
      if (got < 0) return fail(os_error_text(errno));
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + at);
        at += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        const std::string_view name(n);
        if (n[0] == '.') {
          out.has_dot_ignore = out.has_dot_ignore || name == ".ignore";
          out.has_gitignore = out.has_gitignore || name == ".gitignore";
          out.has_git = out.has_git || name == ".git";
        }
        Entry entry;
        entry.type = e->d_type;
        entry.name_at = entry.recorded_at = static_cast<std::uint32_t>(out.text.size());
        entry.name_size = entry.recorded_size = static_cast<std::uint16_t>(name.size());
        out.text.append(name.data(), name.size() + 1);  // with its NUL
        if (!recorded_as_is(name)) {
          const std::string recorded = recorded_name(name);
          entry.recorded_at = static_cast<std::uint32_t>(out.text.size());
          entry.recorded_size = static_cast<std::uint16_t>(recorded.size());
          out.text += recorded;
        }
        out.entries.push_back(entry);
      }
    }
    std::vector<Entry>& entries = out.entries;
    for (std::size_t i = 0; i < entries.size();) {
      Entry& e = entries[i];
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirfd, out.c_name(e), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) return fail(os_error_text(errno));
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        e.type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISREG(st.st_mode) ? DT_REG
                 : S_ISLNK(st.st_mode) ? DT_LNK
                                       : DT_UNKNOWN;
      }
      ++i;
    }
    std::sort(entries.begin(), entries.end(), [&out](const Entry& a, const Entry& b) {
      return sorts_before(out.recorded(a), a.type == DT_DIR, out.recorded(b), b.type == DT_DIR);
    });
    return {};
  }

  // Gives up a directory's descriptor, noting what it was.
  static void give_up(OpenDir& dir) {
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) return;
    dir.dev = st.st_dev;
    dir.ino = st.st_ino;
    ::close(dir.fd);
    dir.fd = -1;
  }

  // Opens something; when the process is out of descriptors, gives up
  // those of the directories above the current one and tries once more.
  template <class Open>
  int with_descriptor(Open&& open) {
    int fd = open();
    if (fd >= 0 || !out_of_descriptors(errno) || path_.size() < 2) return fd;
    const int err = errno;
    bool freed = false;
    for (std::size_t i = 0; i + 1 < path_.size(); ++i) {
      if (path_[i]->fd >= 0) {
        give_up(*path_[i]);
        freed = freed || path_[i]->fd < 0;
      }
    }
    if (!freed) {
      errno = err;
      return -1;
    }
    return open();
  }

  // Finds a directory whose descriptor was given up again, as the parent of
  // the child the walk returns from. Failure: the directory is no longer
  // there (it was moved during the walk) or the system's text.
  static Status reopen_from_child(OpenDir& dir, int childfd) {
    Fd up(::openat(childfd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.fd < 0) return fail(os_error_text(errno));
    struct stat st {};
    if (::fstat(up.fd, &st) != 0) return fail(os_error_text(errno));
    if (st.st_dev != dir.dev || st.st_ino != dir.ino) return fail(os_error_text(ENOENT));
    dir.fd = up.release();
    return {};
  }

  // The ignore files of the directories above the root, outermost last in
  // the chain. Problems there end the walk; Git files count only up to the
  // work-tree root.
  Result<std::shared_ptr<const IgnoreDir>> ancestors(bool root_has_git) {
    std::vector<std::filesystem::path> dirs;
    const std::filesystem::path abs = std::filesystem::absolute(root_).lexically_normal();
    for (auto p = abs.parent_path();; p = p.parent_path()) {
      dirs.push_back(p);
      if (p == p.parent_path()) break;
    }
    // Innermost first, to know where the Git work tree ends.
    struct Found {
      std::filesystem::path dir;
      std::shared_ptr<IgnoreDir> node;
    };
    std::vector<Found> found;
    bool git_done = root_has_git;
    bool git_found_above = false;
    std::string git_problem;  // counts only when the folder is inside a work tree
    for (const auto& dir : dirs) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == EACCES) continue;  // cannot look inside: nothing to read there
        return fail(os_error_text(errno));
      }
      auto node = std::make_shared<IgnoreDir>();
      auto dot = read_at(fd, ".ignore", true);
      Result<std::string> git = std::string();
      if (!git_done) git = read_at(fd, ".gitignore", true);
      struct stat st {};
      const bool has_git = !git_done && ::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
      std::filesystem::path exclude = has_git ? git_exclude_path(fd, dir) : std::filesystem::path();
      ::close(fd);
      if (!dot) return fail(fill("{}: {}", (dir / ".ignore").string(), dot.error()));
      if (!git) return fail(fill("{}: {}", (dir / ".gitignore").string(), git.error()));
      node->dot_ignore = RuleSet::parse(*dot);
      node->gitignore = RuleSet::parse(*git);
      if (!node->dot_ignore.problems().empty()) {
        return fail(
            fill("{}: {}", (dir / ".ignore").string(), node->dot_ignore.problems().front()));
      }
      if (git_problem.empty() && !node->gitignore.problems().empty()) {
        git_problem =
            fill("{}: {}", (dir / ".gitignore").string(), node->gitignore.problems().front());
      }
      if (!exclude.empty()) {
        if (auto text = read_whole_file(exclude)) node->git_exclude = RuleSet::parse(*text);
      }
      node->has_git = has_git;
      if (has_git) git_done = git_found_above = true;
      if (node->dot_ignore.empty() && node->gitignore.empty() && !node->has_git) continue;
      node->prefix = abs.lexically_relative(dir).string() + "/";
      found.push_back({dir, node});
    }
    if (git_found_above && !git_problem.empty()) return fail(git_problem);
    std::shared_ptr<const IgnoreDir> chain;
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      it->node->parent = chain;
      chain = it->node;
    }
    return chain;
  }

  // The node of a directory: its own ignore files linked to the chain above,
  // or the parent's node when it has none.
  std::shared_ptr<const IgnoreDir> node_for(int dirfd, const Listing& entries,
                                            std::shared_ptr<const IgnoreDir> parent) {
    if (!entries.has_dot_ignore && !entries.has_gitignore && !entries.has_git) return parent;
    auto node = std::make_shared<IgnoreDir>();
    node->parent = std::move(parent);
    node->strip = rel_.empty() ? 0 : rel_.size() + 1;
    // Problems in ignore files inside the folder do not stop the walk; the
    // lines that compile still apply.
    if (entries.has_dot_ignore) {
      node->dot_ignore = RuleSet::parse(read_at(dirfd, ".ignore", false).value_or(""));
    }
    if (entries.has_gitignore) {
      node->gitignore = RuleSet::parse(read_at(dirfd, ".gitignore", false).value_or(""));
    }
    if (entries.has_git) {
      node->has_git = true;
      const auto exclude = git_exclude_path(dirfd, std::filesystem::path(abs_));
      if (!exclude.empty()) {
        if (auto text = read_whole_file(exclude)) node->git_exclude = RuleSet::parse(*text);
      }
    }
    return node;
  }

  // Walks the directory listed at `depth`, whose relative and real paths
  // are rel_ and abs_ (both as they were when it returns). On return
  // (failures aside) its descriptor is open again.
  Status walk_dir(OpenDir& dir, std::size_t depth, std::shared_ptr<const IgnoreDir> above) {
    const Listing& entries = level(depth);
    const auto node = node_for(dir.fd, entries, std::move(above));
    const auto dir_index = static_cast<std::uint32_t>(out_.dirs.size());
    if (!stamps_) out_.dirs.push_back(abs_);
    const std::size_t rel_dir = rel_.size(), abs_given = abs_.size();
    if (!abs_.ends_with('/')) abs_ += '/';
    const std::size_t abs_dir = abs_.size();
    struct Restore {  // both paths as they came, however the walk of the directory ends
      std::string& rel;
      std::string& abs;
      std::size_t rel_size, abs_size;
      ~Restore() {
        rel.resize(rel_size);
        abs.resize(abs_size);
      }
    } restore{rel_, abs_, rel_dir, abs_given};
    for (const Entry& e : entries.entries) {
      if (e.type != DT_DIR && e.type != DT_REG) continue;  // links, devices, sockets, pipes
      const bool is_dir = e.type == DT_DIR;
      rel_.resize(rel_dir);
      if (rel_dir != 0) rel_ += '/';
      rel_ += entries.recorded(e);
      if (matcher_.excludes(rel_, is_dir)) continue;
      const Match m = ignore_files_match(node.get(), *global_rules_, rel_, is_dir);
      if (m == Match::kIgnore) continue;
      const std::string_view name = entries.name(e);
      if (name.starts_with('.') && m != Match::kWhitelist) continue;

      abs_.resize(abs_dir);
      abs_ += name;
      if (!is_dir) {
        struct stat st {};
        if (stamps_) {
          if (::fstatat(dir.fd, entries.c_name(e), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (vanished(errno)) continue;
            return fail(os_error_text(errno));
          }
          if (!S_ISREG(st.st_mode)) continue;
        }
        FileRecord& file = out_.files.emplace_back(FileRecord{rel_, abs_, 0, 0, {}});
        if (stamps_) {
          set_metadata(file, st);
        } else {
          out_.dir_of.push_back(dir_index);
        }
        continue;
      }
      if (defer_) {  // the folder's subdirectories are walked on all cores afterwards
        deferred_.push_back({std::string(name), rel_, abs_, node, out_.files.size()});
        continue;
      }
      const int dirfd = dir.fd;
      OpenDir child{with_descriptor([&] {
        return ::openat(dirfd, entries.c_name(e), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      })};
      if (child.fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // gone or replaced
        return fail(os_error_text(errno));
      }
      path_.push_back(&child);
      Status st_child = list(child.fd, level(depth + 1));
      if (depth + 1 >= kKeptLevels) give_up(dir);
      if (st_child) st_child = walk_dir(child, depth + 1, node);
      if (st_child && dir.fd < 0) st_child = reopen_from_child(dir, child.fd);
      if (child.fd >= 0) ::close(child.fd);
      path_.pop_back();
      if (!st_child) return st_child;
    }
    return {};
  }

  // A subdirectory of the folder root, walked by a walker of its own, and
  // where its files go among the root's.
  struct Deferred {
    std::string name, rel, abs;
    std::shared_ptr<const IgnoreDir> above;
    std::size_t files_before;
  };

  // Walks one of the root's subdirectories (task t of walk_deferred).
  void walk_task(std::size_t t) {
    const Deferred& task = deferred_[t];
    OpenDir child{
        ::openat(rootfd_, task.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (child.fd < 0) {
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        outcomes_[t] = fail(os_error_text(errno));
      }
      return;  // gone or replaced
    }
    Walker sub(root_, matcher_, stamps_);
    sub.global_rules_ = global_rules_;
    sub.path_.push_back(&child);
    sub.rel_ = task.rel;
    sub.abs_ = task.abs;
    outcomes_[t] = sub.list(child.fd, sub.level(1));
    if (outcomes_[t]) outcomes_[t] = sub.walk_dir(child, 1, task.above);
    if (child.fd >= 0) ::close(child.fd);
    parts_[t] = std::move(sub.out_);
  }

  // Walks the root's subdirectories on all cores (and on the helper's thread
  // once it is free) and puts their listings in place; the first failure in
  // path order is the walk's.
  Status walk_deferred(int rootfd) {
    const std::vector<Deferred>& tasks = deferred_;
    rootfd_ = rootfd;
    parts_.resize(tasks.size());
    outcomes_.resize(tasks.size());
    tasks_.publish(tasks.size());
    parallel_for(std::min(worker_count(), tasks.size()), [this](std::size_t) {
      tasks_.work([this](std::size_t t) { walk_task(t); }, false);
    });
    tasks_.wait_done();
    std::vector<FolderListing>& parts = parts_;
    std::vector<Status>& outcomes = outcomes_;
    for (const Status& st : outcomes) {
      if (!st) return st;
    }
    FolderListing whole;
    whole.dirs = std::move(out_.dirs);
    std::size_t files = out_.files.size(), dirs = whole.dirs.size();
    for (const FolderListing& part : parts) {
      files += part.files.size();
      dirs += part.dirs.size();
    }
    whole.files.reserve(files);
    if (!stamps_) whole.dir_of.reserve(files);
    whole.dirs.reserve(dirs);
    std::size_t root_files = 0;
    auto take_root_files = [&](std::size_t upto) {
      for (; root_files < upto; ++root_files) {
        whole.files.push_back(std::move(out_.files[root_files]));
        if (!stamps_) whole.dir_of.push_back(out_.dir_of[root_files]);
      }
    };
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      take_root_files(tasks[t].files_before);
      FolderListing& part = parts[t];
      const auto offset = static_cast<std::uint32_t>(whole.dirs.size());
      std::move(part.dirs.begin(), part.dirs.end(), std::back_inserter(whole.dirs));
      std::move(part.files.begin(), part.files.end(), std::back_inserter(whole.files));
      for (std::uint32_t d : part.dir_of) whole.dir_of.push_back(d + offset);
    }
    take_root_files(out_.files.size());
    out_ = std::move(whole);
    return {};
  }

  std::filesystem::path root_;
  const IgnoreMatcher& matcher_;
  const bool stamps_;
  RuleSet global_;
  const RuleSet* global_rules_ = &global_;  // the walk's own, or its parent walker's
  bool defer_ = false;
  std::vector<Deferred> deferred_;
  // The parallel part of a root walker: its tasks, what each one found.
  SharedTasks tasks_;
  int rootfd_ = -1;
  std::vector<FolderListing> parts_;
  std::vector<Status> outcomes_;
  FolderListing out_;
  // The relative and real path of the directory being walked (of the entry
  // being looked at, while it is).
  std::string rel_, abs_;
  std::vector<std::unique_ptr<Listing>> levels_;
  // For directory entries; left uninitialised, so that a walker of a small
  // directory touches only the few pages the system fills.
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::vector<OpenDir*> path_;  // the directories from the root to the current one
};

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

Result<FolderListing> list_folder(const std::filesystem::path& root, const IgnoreMatcher& matcher) {
  return Walker(root, matcher, false).run();
}

namespace {

// Opens a directory by its full path; a path longer than the system takes
// at once is opened a piece at a time.
int open_directory(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  constexpr std::size_t kPiece = 2048;
  fd = AT_FDCWD;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.size();
    if (end - at > kPiece) {
      end = path.rfind('/', at + kPiece);
      if (end == std::string::npos || end <= at) {
        if (fd != AT_FDCWD) ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const std::string piece = path.substr(at, end - at);
    const int next = ::openat(fd, piece.c_str(), kFlags);
    const int err = errno;
    if (fd != AT_FDCWD) ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
    at = end + (end < path.size() ? 1 : 0);
  }
  return fd;
}

// The few directories a run of files was last found in, by index into the
// listing's directories; the least recently used one is closed first.
class DirCache {
 public:
  explicit DirCache(const std::vector<std::string>& dirs) : dirs_(dirs) {}
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;
  ~DirCache() { clear(); }

  // The directory's descriptor, or -1 with errno set.
  int open(std::uint32_t index) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].index == index) {
        std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(i),
                    slots_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return slots_.front().fd;
      }
    }
    int fd = open_directory(dirs_[index]);
    if (fd < 0 && out_of_descriptors(errno) && !slots_.empty()) {
      clear();
      fd = open_directory(dirs_[index]);
    }
    if (fd < 0) return -1;
    if (slots_.size() == kSlots) {
      ::close(slots_.back().fd);
      slots_.pop_back();
    }
    slots_.insert(slots_.begin(), {index, fd});
    return fd;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  struct Slot {
    std::uint32_t index;
    int fd;
  };
  void clear() {
    for (const Slot& s : slots_) ::close(s.fd);
    slots_.clear();
  }
  const std::vector<std::string>& dirs_;
  std::vector<Slot> slots_;
};

}  // namespace

Result<std::vector<FileRecord>> read_stamps(FolderListing listing) {
  std::vector<FileRecord>& files = listing.files;
  // Contiguous runs of files, so that a thread mostly stays in one
  // directory and the other thread rarely looks into the same one.
  constexpr std::size_t kRun = 256;
  const std::size_t runs = (files.size() + kRun - 1) / kRun;
  std::vector<char> found(files.size(), 0);
  std::vector<int> errors(runs, 0);
  parallel_for(runs, [&](std::size_t run) {
    DirCache dirs(listing.dirs);
    const std::size_t end = std::min(files.size(), (run + 1) * kRun);
    for (std::size_t i = run * kRun; i < end; ++i) {
      FileRecord& f = files[i];
      const int dirfd = dirs.open(listing.dir_of[i]);
      struct stat st {};
      if (dirfd < 0 ||
          ::fstatat(dirfd, f.abs.c_str() + f.abs.rfind('/') + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (vanished(errno)) continue;
        errors[run] = errno;
        return;
      }
      if (!S_ISREG(st.st_mode)) continue;
      set_metadata(f, st);
      found[i] = 1;
    }
  });
  for (int err : errors) {
    if (err != 0) return fail(os_error_text(err));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!found[i]) continue;
    if (kept != i) files[kept] = std::move(files[i]);
    ++kept;
  }
  files.resize(kept);
  return std::move(files);
}

Result<std::vector<FileRecord>> walk_folder(const std::filesystem::path& root,
                                            const IgnoreMatcher& matcher,
                                            const std::function<void()>& beside) {
  auto listing = Walker(root, matcher, true).run(beside);
  if (!listing) return fail(std::move(listing.error()));
  return std::move(listing->files);
}

}  // namespace zorvane
