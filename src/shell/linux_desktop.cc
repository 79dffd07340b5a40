// GTK start-up, the main loop of browser mode, and the desktop services that need no window.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <mutex>

#include "base/text.h"
#include "shell/linux_ui_thread.h"
#include "shell/shell.h"

namespace tessaro::shell {

namespace ui {

namespace {

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void invoke(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                             free_queued);
}

bool on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace ui

bool gui_available() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    const char* x = g_getenv("DISPLAY");
    const char* w = g_getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return;
    ok = gtk_init_check(nullptr, nullptr);
  });
  return ok;
}

namespace {

GMainLoop* g_loop = nullptr;
std::mutex g_loop_mu;

gboolean quit_on_signal(gpointer) {
  stop_main_loop();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_main_loop(std::function<void()> on_started) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(g_loop_mu);
    g_loop = loop;
  }
  guint s1 = g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  guint s2 = g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  if (on_started) ui::invoke(std::move(on_started));
  g_main_loop_run(loop);
  g_source_remove(s1);
  g_source_remove(s2);
  {
    std::lock_guard lock(g_loop_mu);
    g_loop = nullptr;
  }
  g_main_loop_unref(loop);
}

void stop_main_loop() {
  std::lock_guard lock(g_loop_mu);
  if (g_loop) g_main_loop_quit(g_loop);
}

Result<> show_in_file_manager(const std::string& absolute_path) {
  GFile* file = g_file_new_for_path(absolute_path.c_str());
  gchar* uri = g_file_get_uri(file);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      g_free(uri);
      g_object_unref(file);
      return {};
    }
  }
  g_clear_error(&err);
  g_free(uri);
  // No file manager answers on the bus: open the folder that holds the item instead.
  GFile* parent = g_file_get_parent(file);
  GFile* folder = parent ? parent : G_FILE(g_object_ref(file));
  gchar* folder_uri = g_file_get_uri(folder);
  gboolean ok = g_app_info_launch_default_for_uri(folder_uri, nullptr, &err);
  g_free(folder_uri);
  g_object_unref(folder);
  g_object_unref(file);
  if (!ok) {
    std::string text = err ? err->message : "no file manager available";
    g_clear_error(&err);
    return fail(text);
  }
  return {};
}

}  // namespace tessaro::shell
