// The permission alert on the real GTK dialog: its texts and buttons, and
// "Open Settings" opening the desktop's settings for the kind.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/fakes/fake_permissions.h"
#include "platform/fakes/fake_settings_opener.h"
#include "platform/linux/gtk_alerts.h"
#include "support/desktop_harness.h"
#include "support/gtk_dialogs.h"
#include "voice/runtime/permission_guidance.h"

namespace tov::voice {
namespace {

// The first attempt shows no alert while the only window refuses focus, and guidance goes to
// AlertFailed. A second later, with a normal window up, the alert opens, and clicking Open
// Settings opens the microphone pane and moves guidance to Waiting.
TEST(PermissionAlertGtk, OpenSettingsOpensTheKindsSettingsAndGivesAnotherWait) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // gtk_init_check needs DISPLAY to name the virtual display before it runs.
  test::ScopedEnv env("DISPLAY", display.name());
  // NO_AT_BRIDGE=1 keeps GTK from connecting to the accessibility bus.
  test::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  auto permissions = std::make_shared<platform::FakePermissions>();
  permissions->microphone = platform::MicrophoneAccess::Denied;
  auto opener = std::make_shared<platform::FakeSettingsOpener>();
  VoiceServices services;
  services.permissions = permissions;
  services.alerts = platform::make_gtk_alerts();
  services.settings_opener = opener;
  PermissionGuidance g;

  // Only the indicator's panel on screen: no alert, tried again each second.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A window that refuses focus does not give the alert a place, so the first attempt fails.
  gtk_window_set_accept_focus(GTK_WINDOW(panel), FALSE);
  gtk_widget_show(panel);
  EXPECT_FALSE(require_capture_permissions(g, services, 0));
  EXPECT_EQ(g.step, GuidanceStep::AlertFailed);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  // At 1000 ms, one second after the failure, guidance retries and the dialog opens.
  step_permission_guidance(g, services, 1000);
  ASSERT_EQ(g.step, GuidanceStep::AlertOpen);
  GtkMessageDialog* dialog = test::open_message_dialog();
  ASSERT_NE(dialog, nullptr);
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, "Connect a microphone for dictation");
  g_free(text);
  // Response 0 is the first button.
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "Open Settings");

  gtk_button_clicked(GTK_BUTTON(first));
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(opener->opened, std::vector<platform::SettingsPane>{platform::SettingsPane::Microphone});
  step_permission_guidance(g, services, 2000);
  EXPECT_EQ(g.step, GuidanceStep::Waiting);
  // Stepped at 2000 after the click, the deadline is 2000 plus 120000 ms.
  EXPECT_EQ(g.deadline, 122000u);
  EXPECT_EQ(test::open_message_dialog(), nullptr);
  gtk_widget_destroy(window);
  gtk_widget_destroy(panel);
  // A determined status settles the process's pending microphone request.
  permissions->microphone = platform::MicrophoneAccess::Granted;
  (void)microphone_authorization(*permissions);
}

// What a person reads in the real dialog when the desktop has no settings to
// open, and when the settings it has do not start.
TEST(PermissionAlertGtk, SettingsThatCannotBeOpenedAreSaidInTheDialog) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  test::ScopedEnv env("DISPLAY", display.name());
  test::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Joins the primary and secondary text with | so that one string check covers both.
  auto texts = [](GtkMessageDialog* dialog) {
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    std::string out = std::string(text ? text : "") + "|" + (secondary ? secondary : "");
    g_free(text);
    g_free(secondary);
    return out;
  };
  auto settle = [] {
    while (gtk_events_pending()) gtk_main_iteration();
  };

  auto permissions = std::make_shared<platform::FakePermissions>();
  permissions->accessibility = false;
  auto opener = std::make_shared<platform::FakeSettingsOpener>();
  VoiceServices services;
  services.permissions = permissions;
  services.alerts = platform::make_gtk_alerts();
  services.settings_opener = opener;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);

  // No settings program: the dialog says so and has one button.
  opener->available = false;
  // A fresh guidance for each alert, so the first alert's state cannot affect the second.
  PermissionGuidance g;
  ASSERT_TRUE(show_permission_alert(g, services, PermissionKind::Accessibility));
  GtkMessageDialog* dialog = test::open_message_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(texts(dialog).find("This desktop has no settings program to open for this."), std::string::npos)
      << texts(dialog);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
  // With no settings program there is no second button.
  EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1), nullptr);
  gtk_button_clicked(GTK_BUTTON(ok));
  settle();
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ(test::open_message_dialog(), nullptr);

  // Settings that do not start: a second dialog says so.
  opener->available = true;
  opener->succeed = false;
  PermissionGuidance h;
  ASSERT_TRUE(show_permission_alert(h, services, PermissionKind::Accessibility));
  dialog = test::open_message_dialog();
  ASSERT_NE(dialog, nullptr);
  GtkWidget* open_settings = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(open_settings, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(open_settings)), "Open Settings");
  gtk_button_clicked(GTK_BUTTON(open_settings));
  settle();
  EXPECT_EQ(opener->opened, std::vector<platform::SettingsPane>{platform::SettingsPane::Accessibility});
  dialog = test::open_message_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(texts(dialog).starts_with("The settings could not be opened|Turn on the desktop's accessibility bus"))
      << texts(dialog);
  // alert_open stays true while the follow-up dialog is up and clears once it is answered.
  EXPECT_TRUE(*h.alert_open);
  // Answers the follow-up dialog as if its first button were pressed.
  gtk_dialog_response(GTK_DIALOG(dialog), 0);
  settle();
  EXPECT_EQ(test::open_message_dialog(), nullptr);
  EXPECT_FALSE(*h.alert_open);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tov::voice
