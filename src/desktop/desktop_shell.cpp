/*
 * Runs GTK work through main_.call and turns a missing answer into a failure or no folder. The
 * hotkey calls answer inside the work itself, while the picker answers later, from its response
 * signal. A heap-allocated Picker carries the answer function from pick_folder to that signal
 * handler, which frees it.
 */
#include "desktop/desktop_shell.h"

#include "app/command_queue.h"

namespace zorvane {

namespace {

using MaybeFolder = std::optional<std::string>;

struct Picker {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(MaybeFolder)> answer;
};

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* picker = static_cast<Picker*>(data);
  MaybeFolder folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only local folders: a remote location has no path to manage.
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = path;
      g_free(path);
    }
  }
  // Every response except accept passes an empty folder, so cancelling also wakes the caller
  // waiting in pick_folder.
  picker->answer(std::move(folder));
  g_object_unref(picker->dialog);
  delete picker;
}

}  // namespace

Status DesktopShell::unregister_hotkeys() {
  auto status = main_.call<Status>([this](auto answer) { answer(hotkeys_.ungrab_all()); });
  // No answer here means the main thread has shut down; a failure from hotkeys_ arrives inside the
  // status.
  if (!status) return fail(kStoppingMessage);
  return *status;
}

Status DesktopShell::register_hotkey(const HotkeyCombo& combo, std::function<void()> on_press) {
  auto status = main_.call<Status>([this, combo, on_press = std::move(on_press)](auto answer) {
    answer(hotkeys_.grab(combo, on_press));
  });
  if (!status) return fail(kStoppingMessage);
  return *status;
}

MaybeFolder DesktopShell::pick_folder() {
  auto folder = main_.call<MaybeFolder>([this](std::function<void(MaybeFolder)> answer) {
    auto* picker = new Picker{nullptr, std::move(answer)};
    picker->dialog = gtk_file_chooser_native_new(
        "选择文件夹", parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker->dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(picker->dialog), TRUE);
    // The user's folders are below the home directory.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker->dialog), g_get_home_dir());
    g_signal_connect(picker->dialog, "response", G_CALLBACK(&on_picker_response), picker);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker->dialog));
  });
  // The outer optional is empty when no answer came, the inner one when the user chose no local
  // folder.
  if (!folder) return std::nullopt;
  return *folder;
}

}  // namespace zorvane
