// Delivery against the real desktop layers: a private X server, a private
// accessibility bus and the GTK text target as the application that had the
// focus when the recording started.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <csignal>

#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_pasteboard.h"
#include "platform/linux/xtest_key_poster.h"
#include "platform/linux/x11_test_display.h"
#include "support/desktop_harness.h"
#include "support/private_accessibility.h"
#include "support/text_target_process.h"
#include "voice/history/runtime_time.h"
#include "voice/runtime/delivery.h"

namespace tov::voice {
namespace {

using K = DeliveryResult::Kind;

using test::TextTarget;

// The contents of the first editable, visible text field of the application
// `pid`, read through the accessibility bus.
std::optional<std::string> editable_text_of(AtspiAccessible* node, int depth = 0) {
  if (!node || depth > 12) return std::nullopt;
  std::optional<std::string> out;
  AtspiRole role = atspi_accessible_get_role(node, nullptr);
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool editable = states && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
  if (states) g_object_unref(states);
  if (role == ATSPI_ROLE_TEXT && editable) {
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
      if (gchar* s = atspi_text_get_text(text, 0, -1, nullptr)) {
        out = s;
        g_free(s);
      }
      g_object_unref(text);
    }
    return out;
  }
  gint n = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < n && !out; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    out = editable_text_of(child, depth + 1);
    if (child) g_object_unref(child);
  }
  return out;
}

std::optional<std::string> field_text(int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  std::optional<std::string> out;
  gint n = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < n && !out; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app && static_cast<int32_t>(atspi_accessible_get_process_id(app, nullptr)) == pid)
      out = editable_text_of(app);
    if (app) g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

struct RealDesk {
  test::PrivateAccessibilityBus bus;
  test::VirtualDisplay display;
  std::unique_ptr<test::ScopedEnv> env;
  test::TempDir dir;
  std::shared_ptr<platform::Pasteboard> board;
  std::shared_ptr<platform::Pasteboard> other_app;  // whoever owned the clipboard before
  DeliveryServices services;
  FrozenDeliveryTarget target;
  std::unique_ptr<PasteboardSession> session;

  // Empty when everything came up, else what did not.
  std::string start() {
    if (!bus.ok()) return "the private accessibility bus did not start";
    if (!display.ok()) return "the private X server did not start";
    env = std::make_unique<test::ScopedEnv>("DISPLAY", display.name());
    set_trace_folder(dir.path() / "diagnostics");
    auto b = platform::make_x11_pasteboard({.display = display.name()});
    if (!b) return b.error().message;
    auto o = platform::make_x11_pasteboard({.display = display.name()});
    if (!o) return o.error().message;
    board = std::move(*b);
    other_app = std::move(*o);
    session = std::make_unique<PasteboardSession>(board);
    VoiceServices vs;
    vs.accessibility = platform::make_atspi_accessibility({.timeout = std::chrono::milliseconds(2000)});
    vs.key_poster = platform::make_xtest_key_poster({.display = display.name()});
    vs.pasteboard = board;
    services = delivery_services(vs, [] { return true; });
    // The private bus can be slow to answer its first caller on a loaded machine.
    if (!test::wait_until([&] { return services.accessibility->is_process_trusted(); }, std::chrono::seconds(30)))
      return "the accessibility bus does not answer";
    return "";
  }
  ~RealDesk() { set_trace_folder(std::nullopt); }

  // Freezes once the application is registered and its field is focused.
  uint64_t freeze_on(const TextTarget& t, bool expect_target) {
    const int32_t pid = t.app->pid();
    if (!test::wait_until([&] { return services.accessibility->frontmost_app_pid() == pid; })) return 0;
    if (!test::wait_until([&] { return services.accessibility->create_application(pid) != nullptr; },
                          std::chrono::seconds(30)))
      return 0;
    uint64_t id = 0;
    // Focus reaches the accessibility tree a little after the window's focus.
    test::wait_until([&] {
      id = freeze_delivery_target(target, services).target_id;
      return (id != 0) == expect_target && (!expect_target || target.application_element);
    });
    return id;
  }

  std::string clipboard() {
    auto r = test::run_x(display.name(), {"xclip", "-o", "-selection", "clipboard"});
    return r.exit_code == 0 ? r.out : "<none>";
  }

  DeliveryResult deliver(uint64_t id, bool keep, ChangeCountReader reader) {
    return deliver_final_text(target, *session, services, id, "dictated words",
                              {.copy_final_text_to_clipboard = keep}, std::move(reader));
  }
};

// The reader's count, awaited as the recording's start would leave it.
ChangeCountReader reader_of(const std::shared_ptr<platform::Pasteboard>& board) {
  auto [tx, rx] = oneshot_channel<uint64_t>();
  read_pasteboard_change_count(*board, std::move(tx));
  return std::move(rx);
}

TEST(DeliveryDesktop, TypesIntoTheFrozenGtkFieldAndLeavesTheClipboardAsTheFlagsSay) {
  // One accessibility bus per process: libatspi keeps its first connection.
  RealDesk d;
  ASSERT_EQ(d.start(), "");
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep a copy" : "restore");
    ASSERT_TRUE(d.other_app->set_string("earlier secret"));
    TextTarget t("text");
    ASSERT_TRUE(t.wait_focused());
    const uint64_t id = d.freeze_on(t, true);
    ASSERT_NE(id, 0u);
    auto r = d.deliver(id, keep, reader_of(d.board));
    EXPECT_EQ(r.kind, keep ? K::InsertedAndCopied : K::Inserted);
    EXPECT_FALSE(r.copy_failed);
    EXPECT_EQ(field_text(t.app->pid()), "hellodictated words world");
    EXPECT_EQ(d.clipboard(), keep ? "dictated words" : "earlier secret");
    EXPECT_NE(test::read_text(delivery_trace_path().value()).find("voice-delivery freeze=ready"),
              std::string::npos);
  }
}

TEST(DeliveryDesktop, APasswordFieldAndAFocusThatMovedAreRefused) {
  struct Case {
    const char* what;
    std::string field;
    bool move_focus;
    bool keep;
    K kind;
    std::string clipboard;
  };
  const Case cases[] = {
      {"password field, restore", "password", false, false, K::Saved, "earlier secret"},
      {"password field, keep", "password", false, true, K::Copied, "dictated words"},
      {"focus moved, restore", "text", true, false, K::Saved, "earlier secret"},
      {"focus moved, keep", "text", true, true, K::Copied, "dictated words"},
  };
  RealDesk d;
  ASSERT_EQ(d.start(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(d.other_app->set_string("earlier secret"));
    TextTarget t(c.field);
    ASSERT_TRUE(t.wait_focused());
    const uint64_t id = d.freeze_on(t, c.move_focus);
    if (c.move_focus) {
      ASSERT_NE(id, 0u);
    }
    std::unique_ptr<TextTarget> second;
    if (c.move_focus) {
      second = std::make_unique<TextTarget>("text");
      ASSERT_TRUE(second->wait_focused());
      ASSERT_TRUE(test::wait_until([&] { return d.services.accessibility->frontmost_app_pid() == second->app->pid(); }));
    } else {
      EXPECT_NE(test::read_text(delivery_trace_path().value()).find("voice-delivery freeze=ineligible-field"),
                std::string::npos);
    }
    auto r = d.deliver(id, c.keep, reader_of(d.board));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.saved_failure, c.kind == K::Saved ? FailureKind::Insertion : FailureKind::None);
    EXPECT_EQ(d.clipboard(), c.clipboard);
    if (c.move_focus) {
      EXPECT_EQ(field_text(t.app->pid()), "hello world");
      EXPECT_EQ(field_text(second->app->pid()), "hello world");
    }
  }
}

}  // namespace
}  // namespace tov::voice
