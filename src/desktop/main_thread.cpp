/*
 * Queues functions as one-shot sources on the default main context, and ends waiting calls at
 * shutdown.
 */
#include "desktop/main_thread.h"

#include <glib.h>

namespace zorvane {

void MainThread::post(std::function<void()> fn) {
  using Fn = std::function<void()>;
  GSource* source = g_idle_source_new();
  // Answers should not wait behind redraws and layout.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void MainThread::shut_down() {
  MutexLock lock(shared_->mutex);
  // Set under the mutex, so a call() between testing the flag and starting to wait cannot miss the
  // notification.
  shared_->down = true;
  shared_->changed.notify_all();
}

}  // namespace zorvane
