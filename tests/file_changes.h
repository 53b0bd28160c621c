// Helpers for the tests of the recorded state: changes to a file that keep
// what a quick look would see (size, modification time), a watch that tells
// which files of a folder were opened, and the wait after which files count
// as settled.
#pragma once

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "store/file_state.h"
#include "store/vault.h"
#include "testkit.h"

namespace zorvane::testing {

// Waits until files written so far are older than the racy margin of a run
// starting now, so that the run records them.
inline void wait_until_settled() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kRacyMarginSeconds * 1000 + 200));
}

inline struct stat stat_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + file.string());
  return st;
}

// Gives a file the access and modification times, to the nanosecond, that
// `st` holds (what `touch -r` does).
inline void set_times(const std::filesystem::path& file, const struct stat& st) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed: " + file.string());
  }
}

// Writes new content of the same length into the file itself and sets its
// times back: only the status-change time tells.
inline void rewrite_keeping_times(const std::filesystem::path& file, const std::string& content) {
  const struct stat before = stat_of(file);
  if (static_cast<std::uint64_t>(before.st_size) != content.size()) {
    throw std::runtime_error("the new content must keep the size");
  }
  write_file(file, content);
  set_times(file, before);
}

// Puts another file with the same length and times in the file's place.
inline void replace_keeping_times(const std::filesystem::path& file, const std::string& content) {
  const struct stat before = stat_of(file);
  const auto other = file.string() + ".new";
  write_file(other, content);
  set_times(other, before);
  std::filesystem::rename(other, file);
}

// A file mapped shared and written through the mapping, as databases and
// editors of large files write: the first write to a clean page moves the
// file's times, later writes to the same page while it stays dirty do not.
class SharedMapping {
 public:
  explicit SharedMapping(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    size_ = static_cast<std::size_t>(stat_of(file).st_size);
    data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error("cannot map " + file.string());
  }
  ~SharedMapping() { ::munmap(data_, size_); }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // New content of the mapped length, written into the pages.
  void write(const std::string& content) {
    if (content.size() != size_) throw std::runtime_error("the new content must keep the size");
    std::memcpy(data_, content.data(), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Copies a folder with everything in it, times kept (`cp -a`).
inline void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string command = "cp -a '" + from.string() + "' '" + to.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cp -a failed");
}

// The forced full rehash: without recorded state every file is read.
inline void forget_recorded_state(const std::filesystem::path& root) {
  Db db = open_vault(root).value();
  if (!forget_file_state(db)) throw std::runtime_error("cannot drop the recorded state");
}

inline std::int64_t recorded_count(const std::filesystem::path& root) {
  Db db = open_vault(root).value();
  auto stmt = db.prepare("SELECT COUNT(*) FROM file_state");
  if (!stmt || !stmt->step().value_or(false)) return 0;
  return stmt->column_int64(0);
}

// Tells which files below a folder (its data directory left out) the kernel
// saw opened since the watch began: a proof that does not rely on the
// program's own account.
class OpenedFiles {
 public:
  explicit OpenedFiles(const std::filesystem::path& root)
      : root_(root), fd_(::inotify_init1(IN_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    add(root);
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == kVaultDirName) {
        it.disable_recursion_pending();
      } else if (it->is_directory()) {
        add(it->path());
      }
    }
  }
  ~OpenedFiles() { ::close(fd_); }
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;

  // Files (not directories) opened so far, relative to the folder.
  std::set<std::string> files() {
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_OPEN) && !(e->mask & IN_ISDIR) && e->len > 0) {
          opened_.insert((dirs_.at(e->wd) / e->name).string());
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
    return opened_;
  }

 private:
  void add(const std::filesystem::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    if (wd < 0) throw std::runtime_error("inotify_add_watch failed");
    dirs_[wd] = dir == root_ ? std::filesystem::path() : dir.lexically_relative(root_);
  }

  std::filesystem::path root_;
  int fd_;
  std::unordered_map<int, std::filesystem::path> dirs_;
  std::set<std::string> opened_;
};

}  // namespace zorvane::testing
