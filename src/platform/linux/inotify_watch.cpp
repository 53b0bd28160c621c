/*
 * Keeps a map from inotify watch descriptors to directory paths and turns kernel events into calls
 * of on_change. start_inotify_watch opens the descriptors and start fills the map before launching
 * the thread. From then on run waits in poll, decodes each read and passes the events to handle,
 * which adds or renames map entries as directories come and go. Directories whose move found no
 * matching half are dropped only after the whole read has been handled. An eventfd ends the loop
 * when the watch is destroyed.
 */
#include "platform/linux/inotify_watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/fill.h"
#include "common/log.h"
#include "common/os_error.h"

namespace zorvane {

namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a directory, for instance when it
// was replaced between listing and watching.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

// The separator check keeps siblings apart: /a/b/c is under /a/b, but /a/bc is not.
bool under(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

class InotifyWatch final : public TreeWatch {
 public:
  InotifyWatch(int fd, int wake, std::string root, std::function<void(TreeChange)> on_change)
      : fd_(fd), wake_(wake), root_(std::move(root)), on_change_(std::move(on_change)) {}

  // Must not run inside on_change: that is the watch's own thread, which cannot join itself. The
  // thread may be absent when start failed, hence the joinable check.
  ~InotifyWatch() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }

  // Watches the root; its subdirectories as far as possible. A symbolic link
  // at the root (a folder registered through a link, a data directory kept
  // elsewhere) is followed; links inside the tree never are.
  Status start() {
    const int wd = ::inotify_add_watch(fd_, root_.c_str(), kMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return fail(os_error_text(errno));
    dirs_[wd] = root_;
    add_children(root_);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void add_tree(const std::string& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      if (errno == ENOSPC && !limit_reported_) {
        limit_reported_ = true;
        log_err(
            fill("[watch] {}: 已达到系统的文件监视数量上限 "
                 "(fs.inotify.max_user_watches)，部分子目录不会被监视",
                 root_));
      }
      return;  // vanished, unreadable, or over the limit: watch the rest
    }
    // Adding a directory that is already watched returns its existing descriptor, so this merely
    // refreshes the path.
    dirs_[wd] = dir;
    add_children(dir);
  }

  void add_children(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (e->d_type == DT_DIR) subdirs.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    // Recursion waits until the listing is closed, so a deep tree does not hold one open directory
    // stream per level.
    for (const auto& s : subdirs) add_tree(s);
  }

  void remove_tree(const std::string& dir) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (under(it->second, dir)) {
        ::inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      // Descriptors survive a rename, so only the stored text changes: moving /r/a to /r/b turns
      // /r/a/x into /r/b/x.
      if (under(path, from)) path = to + path.substr(from.size());
    }
  }

  void handle(const RawInotifyEvent& e, std::map<std::uint32_t, std::string>& moved_out) {
    // Tested before the lookup, because an overflow event carries no valid watch descriptor.
    if (e.mask & IN_Q_OVERFLOW) {
      on_change_(TreeChange{});
      return;
    }
    auto it = dirs_.find(e.wd);
    if (it == dirs_.end()) return;
    // The kernel has already dropped this watch, so only the map entry is left to remove.
    if (e.mask & IN_IGNORED) {
      dirs_.erase(it);
      return;
    }
    const std::string path = e.name.empty() ? it->second : it->second + "/" + e.name;
    if (e.mask & IN_ISDIR) {
      if (e.mask & IN_MOVED_FROM) {
        moved_out[e.cookie] = path;
      } else if (e.mask & IN_MOVED_TO) {
        // Both halves of a rename share a cookie. A match keeps the existing watches; without one
        // the directory is scanned as new.
        auto from = moved_out.find(e.cookie);
        if (from != moved_out.end()) {
          rename_tree(from->second, path);
          moved_out.erase(from);
        } else {
          add_tree(path);  // moved in from outside the tree
        }
      } else if (e.mask & IN_CREATE) {
        add_tree(path);
      }
    }
    // A rename inside the tree therefore reports twice, first with the old path and then with the
    // new one.
    on_change_(TreeChange{{path}});
  }

  void run() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so events still queued at shutdown are discarded.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      // The descriptor is non-blocking; a read that yields nothing just goes back to poll.
      if (n <= 0) continue;
      // A directory moved out of the tree shows only its "moved from" half;
      // one whose other half is not in the same read is treated as gone.
      std::map<std::uint32_t, std::string> moved_out;
      for (const auto& e :
           decode_inotify_events(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        handle(e, moved_out);
      }
      for (const auto& [cookie, path] : moved_out) remove_tree(path);
    }
  }

  int fd_;
  int wake_;
  std::string root_;
  std::function<void(TreeChange)> on_change_;
  // No lock is needed: start fills it before the thread exists, and afterwards only code called
  // from run touches it.
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → directory; the thread's own
  bool limit_reported_ = false;
  std::thread thread_;
};

}  // namespace

std::vector<RawInotifyEvent> decode_inotify_events(std::string_view buffer) {
  std::vector<RawInotifyEvent> events;
  std::size_t pos = 0;
  while (pos + sizeof(inotify_event) <= buffer.size()) {
    inotify_event header;
    // Copied out rather than cast, since the buffer gives no promise of alignment.
    std::memcpy(&header, buffer.data() + pos, sizeof header);
    pos += sizeof header;
    // A name cut off by the end of the buffer ends decoding; the events before it are kept. pos
    // never exceeds the size here, so the subtraction cannot wrap.
    if (header.len > buffer.size() - pos) break;
    RawInotifyEvent e{header.wd, header.mask, header.cookie, {}};
    // The name is padded with NUL bytes to an aligned length.
    const std::string_view name(buffer.data() + pos, header.len);
    e.name = std::string(name.substr(0, name.find('\0')));
    pos += header.len;
    events.push_back(std::move(e));
  }
  return events;
}

std::string encode_inotify_events(const std::vector<RawInotifyEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    // Rounds up to a multiple of 16 with room for at least one NUL: 3 characters take 16 bytes, 16
    // take 32.
    const std::size_t len = e.name.empty() ? 0 : (e.name.size() / 16 + 1) * 16;
    inotify_event header{};
    header.wd = e.wd;
    header.mask = e.mask;
    header.cookie = e.cookie;
    header.len = static_cast<std::uint32_t>(len);
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    std::string name = e.name;
    name.resize(len, '\0');
    out += name;
  }
  return out;
}

Result<std::unique_ptr<TreeWatch>> start_inotify_watch(const std::filesystem::path& root,
                                                       std::function<void(TreeChange)> on_change) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // From here the object owns both descriptors, so a failing start closes them through the
  // destructor.
  auto watch = std::make_unique<InotifyWatch>(fd, wake, text, std::move(on_change));
  if (auto st = watch->start(); !st) return fail(std::move(st.error()));
  return std::unique_ptr<TreeWatch>(std::move(watch));
}

}  // namespace zorvane
