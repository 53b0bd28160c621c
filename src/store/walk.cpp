#include "store/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "common/files.h"
#include "common/fill.h"
#include "common/os_error.h"
#include "store/safe_path.h"

namespace zorvane {

namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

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

class Walker {
 public:
  Walker(const std::filesystem::path& root, const IgnoreMatcher& matcher)
      : root_(root), matcher_(matcher) {}

  Result<std::vector<FileRecord>> run() {
    auto global = read_whole_file(git_global_excludes_path());
    if (global) global_ = RuleSet::parse(*global);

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
    auto st = walk_dir(rootdir, 0, "", root_, *entries, *above);
    path_.clear();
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

  Result<std::vector<Entry>> list(int dirfd) {
    const int dup = with_descriptor([&] { return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0); });
    if (dup < 0) return fail(os_error_text(errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      const int err = errno;
      ::close(dup);
      return fail(os_error_text(err));
    }
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      entries.push_back({e->d_name, e->d_type});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(os_error_text(err));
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
  std::shared_ptr<const IgnoreDir> node_for(int dirfd, const std::filesystem::path& abs_dir,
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
      const auto exclude = git_exclude_path(dirfd, abs_dir);
      if (!exclude.empty()) {
        if (auto text = read_whole_file(exclude)) node->git_exclude = RuleSet::parse(*text);
      }
    }
    return node;
  }

  // Walks one directory whose entries are listed. On return (failures
  // aside) its descriptor is open again.
  Status walk_dir(OpenDir& dir, std::size_t depth, const std::string& rel_dir,
                  const std::filesystem::path& abs_dir, const std::vector<Entry>& entries,
                  std::shared_ptr<const IgnoreDir> above) {
    const auto node = node_for(dir.fd, abs_dir, rel_dir, entries, std::move(above));
    for (const Entry& e : entries) {
      const int dirfd = dir.fd;
      unsigned char type = e.type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return fail(os_error_text(errno));
        }
        have_stat = true;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type != DT_DIR && type != DT_REG) continue;  // links, devices, sockets, pipes
      const bool is_dir = type == DT_DIR;

      const std::string name = recorded_name(e.name);
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (matcher_.excludes(rel, is_dir)) continue;
      const Match m = ignore_files_match(node.get(), global_, rel, is_dir);
      if (m == Match::kIgnore) continue;
      if (e.name.starts_with('.') && m != Match::kWhitelist) continue;

      if (is_dir) {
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
                              ? walk_dir(child, depth + 1, rel, abs_dir / e.name, *children, node)
                              : Status(fail(std::move(children.error())));
        if (st_child && dir.fd < 0) st_child = reopen_from_child(dir, child.fd);
        if (child.fd >= 0) ::close(child.fd);
        path_.pop_back();
        if (!st_child) return st_child;
        continue;
      }
      if (!have_stat && ::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(os_error_text(errno));
      }
      if (!S_ISREG(st.st_mode)) continue;
      out_.push_back({std::move(rel), abs_dir / e.name, static_cast<std::uint64_t>(st.st_size),
                      seconds_since_epoch(st), stamp_of(st)});
    }
    return {};
  }

  std::filesystem::path root_;
  const IgnoreMatcher& matcher_;
  RuleSet global_;
  std::vector<FileRecord> out_;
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

Result<std::vector<FileRecord>> walk_folder(const std::filesystem::path& root,
                                            const IgnoreMatcher& matcher) {
  return Walker(root, matcher).run();
}

}  // namespace zorvane
