// The clipboard and the paste keystroke together, as a delivery uses them: the
// text offered on our clipboard lands in a GTK text field that has the focus.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "platform/linux/x11_pasteboard.h"
#include "platform/linux/x11_test_display.h"
#include "platform/linux/xtest_key_poster.h"

namespace tov::platform {
namespace {

// Runs the GTK main loop until `pred` holds; the bound only keeps a broken
// paste from hanging the test.
template <class Pred>
bool iterate_until(Pred pred) {
  gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!pred()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(PasteIntoGtkEntry, TheOfferedTextArrivesThroughThePasteKeystroke) {
  TOV_NEED_OWN_DISPLAY(x);
  if (!std::getenv("DISPLAY")) setenv("DISPLAY", x->name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* display = gdk_display_open(x->name().c_str());
  ASSERT_TRUE(display);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_screen(GTK_WINDOW(window), gdk_display_get_default_screen(display));
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "before: ");
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window); }));
  gtk_widget_grab_focus(entry);
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  GdkWindow* toplevel = gtk_widget_get_window(window);
  gdk_window_focus(toplevel, GDK_CURRENT_TIME);
  ASSERT_TRUE(iterate_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); }));

  auto board = make_x11_pasteboard({.display = x->name()});
  ASSERT_TRUE(board) << board.error().message;
  ASSERT_TRUE((*board)->set_string("dictated words ✓"));
  auto poster = make_xtest_key_poster({.display = x->name()});
  ASSERT_TRUE(poster->post_paste_key(true));
  ASSERT_TRUE(poster->post_paste_key(false));
  EXPECT_TRUE(iterate_until(
      [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "before: dictated words ✓"; }))
      << gtk_entry_get_text(GTK_ENTRY(entry));

  gtk_widget_destroy(window);
  gdk_display_close(display);
}

}  // namespace
}  // namespace tov::platform
