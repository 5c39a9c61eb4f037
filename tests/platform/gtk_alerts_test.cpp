/*
 * Tests the GTK alert backend on a virtual display. An alert is shown only when a visible window
 * that accepts focus exists, and it is made transient for that window with the given text and
 * button labels. A button press maps to the first-button response plus its index, and closing or
 * destroying the parent gives the dismissed response, each delivered once. Calls from a thread
 * that does not own the default main context are refused.
 */
#include "platform/linux/gtk_alerts.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/desktop_harness.h"
#include "support/gtk_dialogs.h"

namespace tov::platform {
namespace {

// Button responses are the button indexes, so 0 and 1 fetch the first and second labels; a missing
// button gives an empty string.
std::string label_of_button(GtkDialog* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response);
  return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

class GtkAlertsTest : public ::testing::Test {
 protected:
  // The display must be up and DISPLAY set before gtk_init_check connects to it; NO_AT_BRIDGE
  // keeps GTK from starting its accessibility bridge.
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    env_ = std::make_unique<test::ScopedEnv>("DISPLAY", display_.name());
    no_bridge_ = std::make_unique<test::ScopedEnv>("NO_AT_BRIDGE", "1");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  test::VirtualDisplay display_;
  std::unique_ptr<test::ScopedEnv> env_, no_bridge_;
};

TEST_F(GtkAlertsTest, ShowsTheMessageOverTheWindowAndAnswersWithTheButton) {
  auto alerts = make_gtk_alerts();
  const AlertSpec alert{"Allow the dictation shortcut", "Turn it on, then return here.", {"Open Settings", "Not now"}};
  std::optional<int> answer;
  // Without a visible window there is nothing to attach the alert to.
  EXPECT_FALSE(alerts->begin_sheet(alert, [&](int r) { answer = r; }));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  struct Case {
    const char* what;
    std::optional<int> press;  // a button's index, or closing the dialog
    int response;
  };
  // Each case presses a button index or closes the dialog, mapped to 0 → first response, 1 → first
  // + 1, close → dismissed.
  for (const Case& c : {Case{"first button", 0, kAlertFirstButtonResponse},
                        Case{"second button", 1, kAlertFirstButtonResponse + 1},
                        Case{"closed", std::nullopt, kAlertDismissedResponse}}) {
    SCOPED_TRACE(c.what);
    answer.reset();
    int calls = 0;
    ASSERT_TRUE(alerts->begin_sheet(alert, [&](int r) {
      answer = r;
      ++calls;
    }));
    GtkMessageDialog* dialog = test::open_message_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "Allow the dictation shortcut");
    EXPECT_STREQ(secondary, "Turn it on, then return here.");
    g_free(text);
    g_free(secondary);
    EXPECT_EQ(label_of_button(GTK_DIALOG(dialog), 0), "Open Settings");
    EXPECT_EQ(label_of_button(GTK_DIALOG(dialog), 1), "Not now");
    EXPECT_FALSE(answer);  // nothing is answered before the user acts

    // The response or close is only queued; events are pumped, and then the wait keeps pumping
    // until the callback has run.
    if (c.press) gtk_dialog_response(GTK_DIALOG(dialog), *c.press);
    else gtk_window_close(GTK_WINDOW(dialog));
    while (!answer && gtk_events_pending()) gtk_main_iteration();
    ASSERT_TRUE(test::wait_until([&] {
      while (gtk_events_pending()) gtk_main_iteration();
      return answer.has_value();
    }));
    EXPECT_EQ(*answer, c.response);
    // The callback must fire exactly once even though several events are processed.
    EXPECT_EQ(calls, 1);
    // The dialog is gone once it has answered, so the next case finds only its own.
    EXPECT_EQ(test::open_message_dialog(), nullptr);
  }

  // A dialog that goes with its window still answers, once.
  answer.reset();
  ASSERT_TRUE(alerts->begin_sheet(alert, [&](int r) { answer = r; }));
  // Destroying the parent answers synchronously with the dismissed response, with no event pumping
  // needed.
  gtk_widget_destroy(window);
  EXPECT_EQ(answer, kAlertDismissedResponse);
}

// A floating panel that never takes the focus (the dictation indicator) is
// no window for an alert, even when it is the only one on screen.
TEST_F(GtkAlertsTest, AFocuslessPanelAloneTakesNoAlert) {
  auto alerts = make_gtk_alerts();
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_accept_focus(GTK_WINDOW(panel), FALSE);
  gtk_widget_show(panel);
  // Refused even though the panel is the only window on screen.
  EXPECT_FALSE(alerts->begin_sheet({"m", "", {"OK"}}, [](int) {}));
  EXPECT_EQ(test::open_message_dialog(), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  std::optional<int> answer;
  ASSERT_TRUE(alerts->begin_sheet({"m", "", {"OK"}}, [&](int r) { answer = r; }));
  GtkMessageDialog* dialog = test::open_message_dialog();
  ASSERT_NE(dialog, nullptr);
  // The focusable window is chosen as the parent, not the earlier panel.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
  gtk_widget_destroy(window);
  EXPECT_EQ(answer, kAlertDismissedResponse);
  gtk_widget_destroy(panel);
}

TEST_F(GtkAlertsTest, AnotherThreadCannotShowAnAlert) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  auto alerts = make_gtk_alerts();
  // This thread holds the main context, as the running main loop does.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  // Starting at true means a refusal must actually be returned for the check to pass.
  bool shown = true;
  std::thread other([&] { shown = alerts->begin_sheet({"m", "", {"OK"}}, [](int) {}); });
  // The join comes before the release, so the other thread runs entirely while this thread owns
  // the context.
  other.join();
  g_main_context_release(g_main_context_default());
  EXPECT_FALSE(shown);
  EXPECT_EQ(test::open_message_dialog(), nullptr);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tov::platform
