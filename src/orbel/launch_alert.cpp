#include "orbel/internal.h"

namespace tov::orbel {

GtkWidget* make_launch_alert_dialog(const std::string& text, const std::string& where) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  // The context is not built yet when start-up fails, so the name is fixed here.
  gtk_window_set_title(GTK_WINDOW(dialog), "Tovalmere");
  if (!where.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", where.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

void show_launch_alert_dialog(const std::string& text, const std::string& where) {
  // Without a display there is nobody to show it to; standard error and
  // launch.txt already hold the message.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = make_launch_alert_dialog(text, where);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tov::orbel
