#include "store/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "store/pool.h"
#include "store/safe_path.h"

namespace zorvane {

namespace {

struct Entry {
  std::string name;      // as the directory lists it
  std::string recorded;  // as paths record it (store/safe_path.h)
  unsigned char type;
};

// Directories sort as if their names ended in '/', so that a depth-first
// walk over sorted directories yields paths in byte order: "a.b" before the
// files of "a", which come before "a0".
bool sorts_before(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.recorded.size(), b.recorded.size());
  if (const int c = std::memcmp(a.recorded.data(), b.recorded.data(), n); c != 0) return c < 0;
  auto next = [n](const Entry& e) -> int {
    if (e.recorded.size() > n) return static_cast<unsigned char>(e.recorded[n]);
    return e.type == DT_DIR ? '/' : -1;
  };
  return next(a) < next(b);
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

class Walker {
 public:
  // With `stamps`, every file's metadata is read as the walk lists it,
  // relative to the directory's descriptor it holds anyway (no directory is
  // opened twice, no path looked up again).
  Walker(const std::filesystem::path& root, const IgnoreMatcher& matcher, bool stamps)
      : root_(root), matcher_(matcher), stamps_(stamps) {}

  Result<FolderListing> run() {
    auto global = read_whole_file(git_global_excludes_path());
    if (global) global_ = RuleSet::parse(*global);
    global_rules_ = &global_;

    OpenDir rootdir{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (rootdir.fd < 0) return fail(os_error_text(errno));
    auto entries = list(rootdir.fd);
    if (!entries) {
      ::close(rootdir.fd);
      return fail(std::move(entries.error()));
    }
    auto above = ancestors(has_name(*entries, ".git"));
    if (!above) {
      ::close(rootdir.fd);
      return fail(std::move(above.error()));
    }
    path_.push_back(&rootdir);
    defer_ = worker_count() > 1;
    auto st = walk_dir(rootdir, 0, "", root_.string(), *entries, *above);
    defer_ = false;
    path_.clear();
    if (st) st = walk_deferred(rootdir.fd);
    if (rootdir.fd >= 0) ::close(rootdir.fd);
    if (!st) return fail(std::move(st.error()));
    return std::move(out_);
  }

 private:
  static bool has_name(const std::vector<Entry>& entries, std::string_view name) {
    for (const auto& e : entries) {
      if (e.name == name) return true;
    }
    return false;
  }

  // The entries of a directory, sorted (sorts_before), with the type of
  // each; an entry gone before its type could be learnt is left out.
  Result<std::vector<Entry>> list(int dirfd) {
    // Read straight from the descriptor (no stream of its own to set up):
    // every directory is listed once, from a descriptor opened for it.
    std::vector<Entry> entries;
    for (;;) {
      const ssize_t got = ::getdents64(dirfd, buffer_.get(), kBufferSize);
      if (got < 0) return fail(os_error_text(errno));
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + at);
        at += e->d_reclen;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        Entry entry{n, {}, e->d_type};
        entry.recorded = recorded_name(entry.name);
        entries.push_back(std::move(entry));
      }
    }
    for (std::size_t i = 0; i < entries.size();) {
      Entry& e = entries[i];
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    std::sort(entries.begin(), entries.end(), sorts_before);
    return entries;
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
  std::shared_ptr<const IgnoreDir> node_for(int dirfd, const std::string& abs_dir,
                                            const std::string& rel_dir,
                                            const std::vector<Entry>& entries,
                                            std::shared_ptr<const IgnoreDir> parent) {
    const bool has_dot = has_name(entries, ".ignore");
    const bool has_gi = has_name(entries, ".gitignore");
    const bool has_git = has_name(entries, ".git");
    if (!has_dot && !has_gi && !has_git) return parent;
    auto node = std::make_shared<IgnoreDir>();
    node->parent = std::move(parent);
    node->strip = rel_dir.empty() ? 0 : rel_dir.size() + 1;
    // Problems in ignore files inside the folder do not stop the walk; the
    // lines that compile still apply.
    if (has_dot) node->dot_ignore = RuleSet::parse(read_at(dirfd, ".ignore", false).value_or(""));
    if (has_gi) node->gitignore = RuleSet::parse(read_at(dirfd, ".gitignore", false).value_or(""));
    if (has_git) {
      node->has_git = true;
      const auto exclude = git_exclude_path(dirfd, std::filesystem::path(abs_dir));
      if (!exclude.empty()) {
        if (auto text = read_whole_file(exclude)) node->git_exclude = RuleSet::parse(*text);
      }
    }
    return node;
  }

  // Walks one directory whose entries are listed. On return (failures
  // aside) its descriptor is open again.
  Status walk_dir(OpenDir& dir, std::size_t depth, const std::string& rel_dir,
                  const std::string& abs_dir, const std::vector<Entry>& entries,
                  std::shared_ptr<const IgnoreDir> above) {
    const auto node = node_for(dir.fd, abs_dir, rel_dir, entries, std::move(above));
    const auto dir_index = static_cast<std::uint32_t>(out_.dirs.size());
    out_.dirs.push_back(abs_dir);
    const std::string abs_prefix = abs_dir.ends_with('/') ? abs_dir : abs_dir + "/";
    for (const Entry& e : entries) {
      if (e.type != DT_DIR && e.type != DT_REG) continue;  // links, devices, sockets, pipes
      const bool is_dir = e.type == DT_DIR;
      std::string rel = rel_dir.empty() ? e.recorded : rel_dir + "/" + e.recorded;
      if (matcher_.excludes(rel, is_dir)) continue;
      const Match m = ignore_files_match(node.get(), *global_rules_, rel, is_dir);
      if (m == Match::kIgnore) continue;
      if (e.name.starts_with('.') && m != Match::kWhitelist) continue;

      if (!is_dir) {
        FileRecord file{std::move(rel), abs_prefix + e.name, 0, 0, {}};
        if (stamps_) {
          struct stat st {};
          if (::fstatat(dir.fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (vanished(errno)) continue;
            return fail(os_error_text(errno));
          }
          if (!S_ISREG(st.st_mode)) continue;
          set_metadata(file, st);
        }
        out_.files.push_back(std::move(file));
        out_.dir_of.push_back(dir_index);
        continue;
      }
      if (defer_) {  // the folder's subdirectories are walked on all cores afterwards
        deferred_.push_back({e.name, std::move(rel), abs_prefix + e.name, node, out_.files.size()});
        continue;
      }
      const int dirfd = dir.fd;
      OpenDir child{with_descriptor([&] {
        return ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      })};
      if (child.fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;  // gone or replaced
        return fail(os_error_text(errno));
      }
      path_.push_back(&child);
      auto children = list(child.fd);
      if (depth + 1 >= kKeptLevels) give_up(dir);
      Status st_child = children
                            ? walk_dir(child, depth + 1, rel, abs_prefix + e.name, *children, node)
                            : Status(fail(std::move(children.error())));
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

  // Walks the root's subdirectories in parallel and puts their listings in
  // place; the first failure in path order is the walk's.
  Status walk_deferred(int rootfd) {
    std::vector<Deferred> tasks = std::move(deferred_);
    std::vector<FolderListing> parts(tasks.size());
    std::vector<Status> outcomes(tasks.size());
    parallel_for(tasks.size(), [&](std::size_t t) {
      const Deferred& task = tasks[t];
      OpenDir child{
          ::openat(rootfd, task.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (child.fd < 0) {
        if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
          outcomes[t] = fail(os_error_text(errno));
        }
        return;  // gone or replaced
      }
      Walker sub(root_, matcher_, stamps_);
      sub.global_rules_ = global_rules_;
      sub.path_.push_back(&child);
      auto children = sub.list(child.fd);
      outcomes[t] = children ? sub.walk_dir(child, 1, task.rel, task.abs, *children, task.above)
                             : Status(fail(std::move(children.error())));
      if (child.fd >= 0) ::close(child.fd);
      parts[t] = std::move(sub.out_);
    });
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
    whole.dir_of.reserve(files);
    whole.dirs.reserve(dirs);
    std::size_t root_files = 0;
    auto take_root_files = [&](std::size_t upto) {
      for (; root_files < upto; ++root_files) {
        whole.files.push_back(std::move(out_.files[root_files]));
        whole.dir_of.push_back(out_.dir_of[root_files]);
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
  FolderListing out_;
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
                                            const IgnoreMatcher& matcher) {
  auto listing = Walker(root, matcher, true).run();
  if (!listing) return fail(std::move(listing.error()));
  return std::move(listing->files);
}

}  // namespace zorvane
