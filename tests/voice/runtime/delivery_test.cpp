#include "voice/runtime/delivery.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_accessibility.h"
#include "platform/fakes/fake_key_poster.h"
#include "platform/fakes/fake_pasteboard.h"
#include "support/test_env.h"
#include "voice/history/runtime_time.h"

namespace tov::voice {
namespace {

using namespace platform;
using K = DeliveryResult::Kind;

constexpr int32_t kOwnPid = 100;
constexpr int32_t kEditor = 200;
constexpr int32_t kOther = 300;
constexpr uint64_t kNever = UINT64_MAX;

// A desktop of fakes with a manual clock. The editor plays the application:
// `paste_delay_ms` after our keystroke it fetches the clipboard and inserts
// what it got at its caret.
struct Desk {
  test::TempDir dir;
  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeKeyPoster> poster = std::make_shared<FakeKeyPoster>();
  std::shared_ptr<FakeAxElement> field;
  FrozenDeliveryTarget target;
  PasteboardSession session{board};
  DeliveryServices services;
  uint64_t now = 0;
  uint64_t paste_delay_ms = 40;
  std::optional<uint64_t> posted_at;
  std::optional<std::string> fetched;
  std::function<void()> after_fetch;
  bool own_paste_taken = true;
  int own_pastes = 0;

  Desk() {
    set_trace_folder(dir.path() / "diagnostics");
    ax->frontmost = kEditor;
    field = ax->focus_text_field(kEditor, {5, 0});
    board->external_write({PasteboardItem{{{kPasteboardTypeText, "hunter2"}}}});
    services.accessibility = ax;
    services.key_poster = poster;
    services.own_pid = kOwnPid;
    services.paste_into_own_app = [this] {
      ++own_pastes;
      return own_paste_taken;
    };
    services.clocks.monotonic_ms = [this] { return now; };
    services.clocks.sleep_ms = [this](uint64_t ms) {
      tick();
      now += ms;
      tick();
    };
  }
  ~Desk() { set_trace_folder(std::nullopt); }

  void tick() {
    if (!posted_at && !poster->posted().empty()) posted_at = now;
    if (posted_at && !fetched && paste_delay_ms != kNever && now >= *posted_at + paste_delay_ms) {
      fetched = board->text().value_or("");
      field->set(kAxSelectedTextRange, AxTextRange{5 + static_cast<int64_t>(fetched->size()), 0});
      if (after_fetch) after_fetch();
    }
  }

  uint64_t freeze() { return freeze_delivery_target(target, services).target_id; }

  DeliveryResult deliver(uint64_t id, bool keep, std::optional<uint64_t> count_at_start = std::nullopt) {
    auto [tx, rx] = oneshot_channel<uint64_t>();
    if (count_at_start) (void)tx.try_send(*count_at_start);
    tx.reset();
    return deliver_final_text(target, session, services, id, "dictated", {.copy_final_text_to_clipboard = keep},
                              std::move(rx));
  }

  std::string trace() const { return test::read_text(delivery_trace_path().value()); }
};

TEST(Delivery, OutcomesWithTheFlags) {
  enum class Setup { Pastes, Static, NoFocus, Password, FocusMoved, NeverPastes, Refused, CopiedMeanwhile,
                     OtherWriterAfterPaste, Untrusted };
  struct Case {
    const char* what;
    Setup setup;
    bool keep;
    K kind;
    FailureKind failure;  // Saved: the failure kind; Inserted: Clipboard when the restore failed
    std::optional<std::string> clipboard;
    size_t keys;
  };
  const Case cases[] = {
      {"pasted, restore", Setup::Pastes, false, K::Inserted, FailureKind::None, "hunter2", 2},
      {"pasted, keep", Setup::Pastes, true, K::InsertedAndCopied, FailureKind::None, "dictated", 2},
      {"no editable field, restore", Setup::Static, false, K::Saved, FailureKind::Insertion, "hunter2", 0},
      {"no editable field, keep", Setup::Static, true, K::Copied, FailureKind::Insertion, "dictated", 0},
      {"no focused element, restore", Setup::NoFocus, false, K::Saved, FailureKind::Insertion, "hunter2", 2},
      {"no focused element, keep", Setup::NoFocus, true, K::Copied, FailureKind::Insertion, "dictated", 2},
      {"password field, restore", Setup::Password, false, K::Saved, FailureKind::Insertion, "hunter2", 0},
      {"password field, keep", Setup::Password, true, K::Copied, FailureKind::Insertion, "dictated", 0},
      {"focus moved away, restore", Setup::FocusMoved, false, K::Saved, FailureKind::Insertion, "hunter2", 0},
      {"focus moved away, keep", Setup::FocusMoved, true, K::Copied, FailureKind::Insertion, "dictated", 0},
      {"not confirmed, restore", Setup::NeverPastes, false, K::Saved, FailureKind::Insertion, "hunter2", 2},
      {"not confirmed, keep", Setup::NeverPastes, true, K::Copied, FailureKind::Insertion, "dictated", 2},
      {"clipboard refused, restore", Setup::Refused, false, K::Saved, FailureKind::Clipboard, "hunter2", 0},
      {"clipboard refused, keep", Setup::Refused, true, K::Saved, FailureKind::Clipboard, "hunter2", 0},
      {"copied while recording, restore", Setup::CopiedMeanwhile, false, K::Saved, FailureKind::Insertion,
       "copied meanwhile", 0},
      {"copied while recording, keep", Setup::CopiedMeanwhile, true, K::InsertedAndCopied, FailureKind::None,
       "dictated", 2},
      {"replaced after the paste, restore", Setup::OtherWriterAfterPaste, false, K::Inserted, FailureKind::None,
       "theirs", 2},
      {"replaced after the paste, keep", Setup::OtherWriterAfterPaste, true, K::Inserted, FailureKind::None,
       "theirs", 2},
      {"accessibility denied, restore", Setup::Untrusted, false, K::Saved, FailureKind::Insertion, "hunter2", 0},
      {"accessibility denied, keep", Setup::Untrusted, true, K::Copied, FailureKind::Insertion, "dictated", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    switch (c.setup) {
      case Setup::Static: d.field->set(kAxRole, std::string(kAxStaticTextRole)); break;
      case Setup::NoFocus: d.ax->application(kEditor)->fail(kAxFocusedUIElement, AxStatus::NoValue); break;
      case Setup::Password: d.field->set(kAxSubrole, std::string(kAxSecureTextFieldSubrole)); break;
      case Setup::NeverPastes: d.paste_delay_ms = kNever; break;
      case Setup::Refused: d.board->set_script({.refuse_set_string = true}); break;
      case Setup::OtherWriterAfterPaste: d.after_fetch = [&d] { d.board->external_text("theirs"); }; break;
      case Setup::Untrusted: d.ax->trusted = false; break;
      default: break;
    }
    const uint64_t count_at_start = d.board->count();
    const uint64_t id = d.freeze();
    EXPECT_EQ(d.target.accessibility_denied, c.setup == Setup::Untrusted);
    if (c.setup == Setup::FocusMoved) {
      d.ax->frontmost = kOther;
      d.ax->focus_text_field(kOther);
    }
    if (c.setup == Setup::CopiedMeanwhile) d.board->external_text("copied meanwhile");
    if (c.setup == Setup::Untrusted) d.ax->trusted = true;  // granted meanwhile: the freeze decided
    auto r = d.deliver(id, c.keep, count_at_start);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Saved) {
      EXPECT_EQ(r.saved_failure, c.failure);
    }
    if (c.kind == K::Inserted) {
      EXPECT_EQ(r.copy_failed, c.failure == FailureKind::Clipboard);
    }
    EXPECT_EQ(d.board->text(), c.clipboard);
    EXPECT_EQ(d.poster->posted().size(), c.keys);
    EXPECT_FALSE(d.session.open);
    if (c.setup == Setup::Pastes) {
      EXPECT_EQ(d.fetched, "dictated");
    }
  }
}

// A paste that lands after the confirmation checks gave up must still get the
// dictated text, never the earlier clipboard contents.
TEST(Delivery, EarlierContentsComeBackOnlyOnceAnUnconfirmedPasteHadItsChance) {
  struct Case {
    const char* what;
    bool element;  // an element target, else the app-paste fallback
    uint64_t delay_ms;
    K kind;
  };
  const Case cases[] = {
      {"field pastes late", true, 500, K::Inserted},
      {"application without a field pastes late", false, 800, K::Saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    if (!c.element) d.ax->application(kEditor)->fail(kAxFocusedUIElement, AxStatus::NoValue);
    d.paste_delay_ms = c.delay_ms;
    const uint64_t id = d.freeze();
    auto r = d.deliver(id, false, d.board->count());
    EXPECT_EQ(d.fetched, "dictated");
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(d.board->text(), "hunter2");
  }
  // The wait is bounded: an application that never pastes gets the earlier
  // contents back after the settle time.
  Desk d;
  d.paste_delay_ms = kNever;
  const uint64_t id = d.freeze();
  auto r = d.deliver(id, false, d.board->count());
  EXPECT_EQ(r.kind, K::Saved);
  EXPECT_EQ(d.board->text(), "hunter2");
  EXPECT_LE(d.now, kPasteChecks * kPasteCheckIntervalMs + kPasteSettleMs);
  EXPECT_GT(d.now, kPasteChecks * kPasteCheckIntervalMs);
}

TEST(Delivery, FreezeTracesAndTargetIds) {
  Desk d;
  EXPECT_EQ(d.freeze(), 1u);
  EXPECT_EQ(d.freeze(), 2u);
  auto trace = d.trace();
  EXPECT_EQ(trace.substr(0, 28), "voice-delivery freeze=begin\n") << trace;  // restarted by each freeze
  EXPECT_NE(trace.find("voice-delivery target own_app=false\n"), std::string::npos);
  EXPECT_NE(trace.find("voice-delivery ax=AXFocusedUIElement phase=begin\n"), std::string::npos);
  EXPECT_NE(trace.find("voice-delivery ax=AXSubrole status=-25212 elapsed_ms=0\n"), std::string::npos);
  EXPECT_NE(trace.find("voice-delivery freeze=ready\n"), std::string::npos);

  // A password field is never a target and gives no fallback either.
  d.field->set(kAxSubrole, std::string(kAxSecureTextFieldSubrole));
  EXPECT_EQ(d.freeze(), 0u);
  EXPECT_NE(d.trace().find("voice-delivery freeze=ineligible-field\n"), std::string::npos);
  EXPECT_EQ(d.trace().find("app-paste-fallback"), std::string::npos);
  EXPECT_EQ(d.target.application_element, nullptr);

  // A field without a selection: the application itself.
  d.field->fail(kAxSelectedTextRange, AxStatus::AttributeUnsupported);
  EXPECT_EQ(d.freeze(), 3u);
  EXPECT_EQ(d.target.app_paste_kind, 1u);
  EXPECT_EQ(d.target.app_paste_pid, kEditor);
  EXPECT_NE(d.trace().find("voice-delivery freeze=app-paste-fallback\n"), std::string::npos);

  // Secure input held by someone: no fallback.
  d.services.secure_input = [] { return true; };
  EXPECT_EQ(d.freeze(), 0u);
  EXPECT_EQ(d.target.app_paste_kind, 0u);

  // The counter stops at its largest value.
  d.services.secure_input = nullptr;
  d.target.next_target_id = UINT64_MAX;
  EXPECT_EQ(d.freeze(), UINT64_MAX);
  EXPECT_EQ(d.freeze(), UINT64_MAX);
}

TEST(Delivery, EligibilityReadsAllThreeAttributes) {
  struct Case {
    std::optional<std::string> role, subrole;
    std::optional<bool> enabled;
    bool eligible;
  };
  const Case cases[] = {
      {"AXTextField", std::nullopt, true, true},
      {"AXTextArea", std::nullopt, true, true},
      {"AXComboBox", std::nullopt, true, true},
      {"AXTextField", "AXSecureTextField", true, false},
      {"AXTextField", "AXSearchField", true, true},
      {"AXTextField", std::nullopt, false, false},
      {"AXTextField", std::nullopt, std::nullopt, false},
      {"AXStaticText", std::nullopt, true, false},
      {std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    FakeAxElement e(kEditor);
    if (c.role) e.set(kAxRole, *c.role);
    if (c.subrole) e.set(kAxSubrole, *c.subrole);
    if (c.enabled) e.set(kAxEnabled, *c.enabled);
    EXPECT_EQ(is_eligible_text_field(e), c.eligible) << c.role.value_or("-") << " " << c.subrole.value_or("-");
    EXPECT_EQ(e.reads(kAxRole) + e.reads(kAxSubrole) + e.reads(kAxEnabled), 3);
  }
}

TEST(Delivery, OurOwnWindowIsNeverAskedAndNeverCountsAsInserted) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    Desk d;
    d.ax->frontmost = kOwnPid;
    auto own_field = d.ax->focus_text_field(kOwnPid);
    d.own_paste_taken = taken;
    const uint64_t id = d.freeze();
    EXPECT_EQ(id, 1u);
    EXPECT_NE(d.trace().find("voice-delivery freeze=app-paste-fallback own_app=true\n"), std::string::npos);
    auto r = d.deliver(id, true, d.board->count());
    EXPECT_EQ(r.kind, K::Copied);
    EXPECT_EQ(d.own_pastes, 1);
    EXPECT_TRUE(d.poster->posted().empty());
    EXPECT_NE(d.trace().find(taken ? "voice-delivery paste=own-app-dispatched-unconfirmed"
                                   : "voice-delivery paste=responder-refused"),
              std::string::npos);
    EXPECT_EQ(d.ax->application(kOwnPid)->reads(kAxFocusedUIElement), 0);
  }
  // Focus moved to our own window after the freeze: the check does not ask it.
  Desk d;
  const uint64_t id = d.freeze();
  d.ax->frontmost = kOwnPid;
  d.ax->focus_text_field(kOwnPid);
  EXPECT_FALSE(focus_still_on_target(d.target, id, d.services));
  EXPECT_EQ(d.ax->application(kOwnPid)->reads(kAxFocusedUIElement), 0);
  EXPECT_NE(d.trace().find("voice-delivery target own_app=true\n"), std::string::npos);
  // Off the main thread our own paste is not sent.
  Desk off;
  off.ax->frontmost = kOwnPid;
  off.services.on_main_thread = [] { return false; };
  const uint64_t own = off.freeze();
  EXPECT_EQ(dispatch_paste(off.target, own, off.services), PasteDispatch::NotSent);
  EXPECT_EQ(off.own_pastes, 0);
}

// Our own window takes the paste only once the main loop runs again: the
// earlier contents must not be back on offer before then.
TEST(Delivery, OurOwnWindowPastesTheTextBeforeTheEarlierContentsComeBack) {
  struct Case {
    const char* what;
    bool can_run_later;
    bool written_meanwhile;
    K kind;
    std::string clipboard_at_return, clipboard_later;
  };
  const Case cases[] = {
      {"restored later", true, false, K::Saved, "dictated", "hunter2"},
      {"replaced before the restore", true, true, K::Saved, "dictated", "theirs"},
      {"no way to run later", false, false, K::Copied, "dictated", "dictated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    d.ax->frontmost = kOwnPid;
    std::function<void()> later;
    uint64_t delay = 0;
    d.services.run_later = [&](uint64_t ms, std::function<void()> task) {
      if (!c.can_run_later) return false;
      delay = ms;
      later = std::move(task);
      return true;
    };
    const uint64_t id = d.freeze();
    auto r = d.deliver(id, false, d.board->count());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(d.board->text(), c.clipboard_at_return);
    EXPECT_EQ(d.now, 0u);  // the main thread is not held: the paste needs it
    if (c.written_meanwhile) d.board->external_text("theirs");
    if (later) {
      EXPECT_EQ(delay, kPasteSettleMs);
      later();
    }
    EXPECT_EQ(d.board->text(), c.clipboard_later);
  }
}

TEST(Delivery, AStaleSessionNeverPastesIntoANewerTarget) {
  Desk d;
  const uint64_t old_id = d.freeze();
  const uint64_t new_id = d.freeze();
  ASSERT_NE(old_id, new_id);
  auto r = d.deliver(old_id, false, d.board->count());
  EXPECT_EQ(r.kind, K::Saved);
  EXPECT_TRUE(d.poster->posted().empty());
  EXPECT_EQ(d.board->text(), "hunter2");
  EXPECT_NE(d.trace().find("voice-delivery revalidate=no-frozen-target\n"), std::string::npos);
  // A moved caret also counts as a lost target.
  d.field->set(kAxSelectedTextRange, AxTextRange{0, 0});
  r = d.deliver(new_id, true, d.board->count());
  EXPECT_EQ(r.kind, K::Copied);
  EXPECT_NE(d.trace().find("voice-delivery revalidate focus_same=true selection_same=false\n"), std::string::npos);
}

TEST(Delivery, AKeystrokeThatCannotBePostedIsNotSent) {
  Desk d;
  d.poster->set_fail(true);
  const uint64_t id = d.freeze();
  auto r = d.deliver(id, false, d.board->count());
  EXPECT_EQ(r.kind, K::Saved);
  EXPECT_EQ(r.saved_failure, FailureKind::Insertion);
  EXPECT_EQ(d.board->text(), "hunter2");
  EXPECT_EQ(d.now, 0u);  // nothing to wait for
}

}  // namespace
}  // namespace tov::voice

namespace tov::voice {
namespace {

TEST(Delivery, TheDesktopsServicesPasteIntoOurOwnWindowThroughTheKeyPoster) {
  VoiceServices vs;
  auto poster = std::make_shared<platform::FakeKeyPoster>();
  vs.key_poster = poster;
  auto d = delivery_services(vs, [] { return true; });
  EXPECT_EQ(d.own_pid, getpid());
  ASSERT_TRUE(d.paste_into_own_app);
  EXPECT_TRUE(d.paste_into_own_app());
  EXPECT_EQ(poster->posted(), (std::vector<bool>{true, false}));
  poster->set_fail(true);
  EXPECT_FALSE(d.paste_into_own_app());
  EXPECT_FALSE(delivery_services(VoiceServices{}, nullptr).paste_into_own_app);
}

}  // namespace
}  // namespace tov::voice
