// The operating-system services on Linux: inotify for watching trees,
// xdg-open (the desktop's counterpart of Windows' explorer) for showing a
// path, an XDG autostart entry for starting at login. Used by both programs. Thread-safe: it keeps
// no state.
#pragma once

#include "platform/os.h"

namespace zorvane {

class LinuxOs final : public OsServices {
 public:
  Status open_in_file_manager(const std::string& path) override;
  Result<std::unique_ptr<TreeWatch>> watch_tree(const std::filesystem::path& root,
                                                std::function<void(TreeChange)> on_change) override;
  Status set_launch_on_startup(bool enabled) override;
};

// For a process that runs one command and ends: its heap grows in large
// steps backed by huge pages where the system offers them on request, all
// threads allocating from it. Such a process touches every page of its heap
// for the first time, and a large answer (the list of a folder of tens of
// thousands of files) is built from many small records: with ordinary pages
// a third of its time went to the system faulting pages in one by one. Call
// it first thing, before any other thread starts.
void prepare_heap_for_one_command();

}  // namespace zorvane
