/*
 * Turns the start-at-login choice into a desktop entry file on disk. set_autostart asks
 * autostart_entry_path for the location, then either deletes that file or creates its directory
 * and writes the text that autostart_entry builds around the path from desktop_program.
 * Environment lookups go through the caller's getenv, and nothing is remembered between calls.
 */
#include "platform/linux/autostart.h"

#include <unistd.h>

#include <system_error>

#include "common/files.h"
#include "common/os_error.h"

namespace zorvane {

namespace {

// A relative value counts as unset, so the entry's location never depends on the working
// directory.
std::optional<std::filesystem::path> absolute(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// One argument of an Exec key: quoted by the entry's rules (a backslash
// before " ` $ \ inside double quotes), then escaped as a string value (each
// backslash doubled), with % doubled because it starts a field code.
std::string exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Must come second, so that it also doubles the backslashes added by quoting: $ becomes \$ and
  // then \\$, a lone backslash ends up as four, and 50% becomes 50%%.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path(
    const std::function<const char*(const char*)>& getenv) {
  std::optional<std::filesystem::path> config = absolute(getenv("XDG_CONFIG_HOME"));
  if (!config) {
    auto home = absolute(getenv("HOME"));
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "autostart" / "com.zorvane.app.desktop";
}

std::string autostart_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorvane\n"
         "Comment=Zorvane - 本地文件版本管理工具\n"
         "Exec=" +
         exec_argument(program.string()) + " " + kHiddenOption +
         "\n"
         "Icon=com.zorvane.app\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path desktop_program() {
  std::error_code ec;
  // If the link cannot be read, ec is set and the bare name is returned, leaving the lookup to
  // PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path beside = self.parent_path() / "zorvane";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "zorvane";
}

Status set_autostart(bool enabled, const std::function<const char*(const char*)>& getenv) {
  auto entry = autostart_entry_path(getenv);
  if (!entry) return fail("无法确定自动启动目录: 没有 XDG_CONFIG_HOME 或 HOME");
  std::error_code ec;
  if (!enabled) {
    // remove returns false both for a missing file and for a failure; ec tells them apart, so
    // disabling twice succeeds.
    if (!std::filesystem::remove(*entry, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      return fail(os_error_text(ec));
    }
    return {};
  }
  std::filesystem::create_directories(entry->parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  return write_file_durably(*entry, autostart_entry(desktop_program()));
}

}  // namespace zorvane
