#pragma once
// The message dialog a GTK test has put on screen.
#include <gtk/gtk.h>

namespace tov::test {

// The visible message dialog of this process, or null.
inline GtkMessageDialog* open_message_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_MESSAGE_DIALOG(l->data);
  g_list_free(all);
  return found;
}

}  // namespace tov::test
