#include "platform/linux/gtk_alerts.h"

#include <gtk/gtk.h>

namespace tov::platform {

namespace {

// The window the alert belongs to: the active visible top level, else the
// first visible one. Floating panels that never take the focus (the
// dictation indicator) are no home for an alert.
GtkWindow* owner_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* visible = nullptr;
  GtkWindow* active = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (GTK_IS_MESSAGE_DIALOG(w) || !gtk_window_get_accept_focus(w)) continue;
    if (!visible) visible = w;
    if (!active && gtk_window_is_active(w)) active = w;
  }
  g_list_free(all);
  return active ? active : visible;
}

struct Pending {
  std::function<void(int)> done;
  int buttons = 0;
  int answer = kAlertDismissedResponse;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Buttons carry responses 0..n-1; anything else is a close without a button.
  if (response >= 0 && response < p->buttons) p->answer = kAlertFirstButtonResponse + response;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Every end passes here, also a dialog destroyed with its window: the
// caller hears exactly once.
void on_destroy(GtkWidget*, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  auto done = std::move(p->done);
  int answer = p->answer;
  delete p;
  if (done) done(answer);
}

class GtkAlerts : public Alerts {
 public:
  bool begin_sheet(const AlertSpec& alert, std::function<void(int)> done) override {
    // Only the thread that runs (or may run) the main loop touches GTK.
    GMainContext* main = g_main_context_default();
    if (!g_main_context_is_owner(main)) {
      if (!g_main_context_acquire(main)) return false;
      g_main_context_release(main);
    }
    GtkWindow* parent = owner_window();
    if (!parent) return false;
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.informative.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    for (size_t i = 0; i < alert.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<gint>(i));
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto* pending = new Pending{std::move(done), static_cast<int>(alert.buttons.size())};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
    gtk_window_present(GTK_WINDOW(dialog));
    return true;
  }
};

}  // namespace

std::unique_ptr<Alerts> make_gtk_alerts() { return std::make_unique<GtkAlerts>(); }

}  // namespace tov::platform
