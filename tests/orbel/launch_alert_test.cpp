// The fatal alert's dialog as a person sees it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "orbel/internal.h"
#include "support/desktop_harness.h"

namespace tov {

// Opens a virtual display only when DISPLAY is unset. The static pointer keeps that display alive
// for the rest of the process, so any later test in the same binary finds DISPLAY set and reuses
// it.
TEST(LaunchAlertDialog, TitledWithTheProductAndNamesTheDetailsFile) {
  if (!std::getenv("DISPLAY")) {
    static test::VirtualDisplay* display = new test::VirtualDisplay();
    REQUIRE_DISPLAY(display->ok(), "no display could be opened");
    setenv("DISPLAY", display->name().c_str(), 1);
  }
  setenv("NO_AT_BRIDGE", "1", 1);
  // gtk_init_check returns false instead of exiting when no display can be reached, so a missing
  // display fails the test here.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string text = "The app's window could not be built. What went wrong is written down in this app's diagnostics.";
  GtkWidget* dialog = orbel::make_launch_alert_dialog(text, "/home/u/.tovalmere/diagnostics/launch.txt");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Tovalmere");
  gchar *primary = nullptr, *secondary = nullptr;
  // g_object_get hands back newly allocated copies of both strings, which must be released with
  // g_free. A null property is read as an empty string, so the comparison fails cleanly instead of
  // crashing.
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  EXPECT_EQ(std::string(primary ? primary : ""), text);
  EXPECT_EQ(std::string(secondary ? secondary : ""), "/home/u/.tovalmere/diagnostics/launch.txt");
  g_free(primary);
  g_free(secondary);
  // The quit button is found by its response id, GTK_RESPONSE_CLOSE, not by its position among the
  // dialog's buttons.
  GtkWidget* quit = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  ASSERT_TRUE(quit);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(quit)), "Quit");
  gtk_widget_destroy(dialog);
}

}  // namespace tov
