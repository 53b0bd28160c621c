// A recursive watch of a directory tree with inotify: one kernel watch per
// directory, added for directories as they appear (created or moved in),
// renamed within the tree (paths follow the new name) and dropped when they
// go or move out. A lost-events notice (IN_Q_OVERFLOW) is reported as a
// change without paths. When the kernel's watch limit is reached, one line
// goes to standard error and the rest of the tree keeps being watched.
// A symbolic link at the root is followed (events still carry the root as
// given); links inside the tree are not.
//
// One thread per watch reads the events and calls the callback; the
// destructor wakes it, joins it and closes the descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/os.h"

namespace zorvane {

Result<std::unique_ptr<TreeWatch>> start_inotify_watch(const std::filesystem::path& root,
                                                       std::function<void(TreeChange)> on_change);

// One raw event as the kernel reports it, for decoding tests.
struct RawInotifyEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};
// Encodes events in the kernel's wire format (struct inotify_event + name).
std::string encode_inotify_events(const std::vector<RawInotifyEvent>& events);
// Decodes a buffer of the kernel's wire format.
std::vector<RawInotifyEvent> decode_inotify_events(std::string_view buffer);

}  // namespace zorvane
