// A GTK window with three fields: an editable text entry holding "hello world"
// with the caret after "hello", a password entry, and a read-only entry.
// argv[1] names the field to focus ("text", "password" or "readonly");
// argv[2] is a file written once that field has the keyboard focus; the
// optional argv[3] is a file that holds the editable entry's text, rewritten
// (whole, by rename) after every change.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <initializer_list>

namespace {

const char* g_ready_file = nullptr;

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer) {
  if (g_ready_file) {
    if (FILE* f = std::fopen(g_ready_file, "we")) {
      std::fputs("focused\n", f);
      std::fclose(f);
    }
    g_ready_file = nullptr;
  }
  return FALSE;
}

const char* g_text_file = nullptr;

void on_changed(GtkEditable* editable, gpointer) {
  if (!g_text_file) return;
  std::string next = std::string(g_text_file) + ".next";
  if (FILE* f = std::fopen(next.c_str(), "we")) {
    std::fputs(gtk_entry_get_text(GTK_ENTRY(editable)), f);
    std::fclose(f);
    std::rename(next.c_str(), g_text_file);
  }
}

void on_map(GtkWidget* window, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Text target");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(window), box);

  GtkWidget* text = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(text), "hello world");
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  GtkWidget* readonly = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(readonly), "fixed");
  gtk_editable_set_editable(GTK_EDITABLE(readonly), FALSE);
  for (GtkWidget* w : {text, password, readonly}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);

  GtkWidget* focus = std::strcmp(argv[1], "password") == 0   ? password
                     : std::strcmp(argv[1], "readonly") == 0 ? readonly
                                                             : text;
  g_ready_file = argv[2];
  if (argc > 3) {
    g_text_file = argv[3];
    on_changed(GTK_EDITABLE(text), nullptr);
    g_signal_connect(text, "changed", G_CALLBACK(on_changed), nullptr);
  }
  g_signal_connect(focus, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(focus);
  gtk_editable_set_position(GTK_EDITABLE(text), 5);
  gtk_main();
  return 0;
}
