// A tiny drag source for the drop test: an undecorated window at x,y that offers the given
// paths as text/uri-list when dragged. Prints "ready" once it is on screen.
//   shell_drag_source X Y PATH...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Filled before the main loop starts and left alone afterwards, because the drag callback hands
// out pointers into these strings. It is global since a lambda turned into a C function pointer
// cannot capture.
static std::vector<std::string> g_uris;

int main(int argc, char** argv) {
  // GTK takes its own options out of argv here, so the arguments are counted and indexed only
  // afterwards.
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) g_uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), 100, 60);
  gtk_window_move(GTK_WINDOW(win), x, y);
  // A label has no input window of its own, so the event box around it receives the button press.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> list;
                     for (auto& u : g_uris) list.push_back(u.data());
                     // gtk_selection_data_set_uris reads up to a null entry.
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("ready\n");
                     // Piped stdout is buffered, so without the flush a waiting reader would not
                     // see the line.
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
