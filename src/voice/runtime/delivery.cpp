/*
 * Freezes a delivery target when recording starts, then later writes the final text to the
 * clipboard and pastes it into that target with a key chord. freeze_delivery_target records one of
 * two targets and hands out an id that the caller must pass back. The first is the focused,
 * eligible text element with its selection and screen. The second, used when no element can be
 * read, is only the frontmost process, as an app-paste fallback. deliver_final_text opens a
 * pasteboard session, revalidates that id against the live focus and selection, writes the text,
 * and calls dispatch_paste, which posts the chord and polls the selection to confirm it. The
 * outcome decides whether the earlier clipboard contents come back at once, after a settle wait,
 * or from a delayed task when the paste lands in this process's own window.
 */
#include "voice/runtime/delivery.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "voice/history/runtime_time.h"

namespace tov::voice {

namespace {

using platform::AxElement;
using platform::AxElementRef;
using platform::AxTextRange;
using platform::AxValue;

// One traced read; a null element counts as no value.
std::optional<AxValue> copy_ax_attribute(const AxElement& element, std::string_view name) {
  // Elapsed time is clamped to zero when the monotonic reading does not advance. Only failed reads
  // and reads taking kSlowAxReadMs (100 ms) or more are traced a second time, with the platform
  // status, or 0 on success.
  trace_delivery("voice-delivery ax={} phase=begin", name);
  const uint64_t started = monotonic_ms();
  auto value = element.copy_attribute(name);
  const uint64_t now = monotonic_ms();
  const uint64_t elapsed = now > started ? now - started : 0;
  if (!value || elapsed >= kSlowAxReadMs)
    trace_delivery("voice-delivery ax={} status={} elapsed_ms={}", name,
                   value ? 0 : static_cast<int32_t>(value.error().status), elapsed);
  if (!value) return std::nullopt;
  // A successful read that yields a null element reference is folded into "no value", so callers
  // can dereference any element they get back.
  if (auto* e = std::get_if<AxElementRef>(&*value); e && !*e) return std::nullopt;
  return std::move(*value);
}

template <class T>
std::optional<T> read_as(const AxElement& element, std::string_view name) {
  auto value = copy_ax_attribute(element, name);
  if (!value) return std::nullopt;
  // A value of another alternative than T, such as a string where a point was asked for, is
  // treated like a failed read.
  if (auto* v = std::get_if<T>(&*value)) return std::move(*v);
  return std::nullopt;
}

bool trusted(const DeliveryServices& s) { return s.accessibility && s.accessibility->is_process_trusted(); }

std::optional<int32_t> frontmost(const DeliveryServices& s) {
  return s.accessibility ? s.accessibility->frontmost_app_pid() : std::nullopt;
}

// A missing secure-input probe means secure input is never reported; a missing main-thread probe
// below means the caller is taken to be on the main thread.
bool secure_input(const DeliveryServices& s) { return s.secure_input && s.secure_input(); }

bool on_main_thread(const DeliveryServices& s) { return !s.on_main_thread || s.on_main_thread(); }

struct FocusedTarget {
  AxElementRef application;
  AxElementRef focused;
  AxTextRange range;
  std::string display{kMainDisplay};
};

// The screen holding the point when exactly one does.
std::string display_of(const AxElement& field, const DeliveryServices& s) {
  auto position = read_as<platform::AxPoint>(field, platform::kAxPosition);
  // Example: with two screens whose frames both contain the point, matches is 2 and the answer is
  // kMainDisplay, while a point inside only the screen at index 1 gives "screen-1". A field
  // without a readable position, or a missing screens service, also falls back to the main
  // display.
  if (!position || !s.screens) return std::string(kMainDisplay);
  auto screens = s.screens->screens();
  std::optional<size_t> found;
  size_t matches = 0;
  for (size_t i = 0; i < screens.size(); ++i)
    if (screens[i].frame.contains(position->x, position->y)) {
      found = i;
      ++matches;
    }
  if (matches != 1) return std::string(kMainDisplay);
  return "screen-" + std::to_string(*found);
}

// Error kind 1: an element or a read failed; 2: no frontmost application.
std::expected<FocusedTarget, int> focused_text_target(const DeliveryServices& s) {
  auto pid = frontmost(s);
  if (!pid) return std::unexpected(2);
  // Our own windows answer accessibility calls from the main thread, which
  // is busy right here: asking would only end at the time-out.
  if (*pid == s.own_pid) {
    trace_delivery("voice-delivery target own_app={}", true);
    return std::unexpected(1);
  }
  // A pid from frontmost implies the accessibility service exists, so this dereference follows
  // from the check above.
  AxElementRef app = s.accessibility->create_application(*pid);
  if (!app) return std::unexpected(1);
  auto app_pid = app->pid();
  // This traces the pid that the application element itself reports, which the frontmost-pid check
  // above does not cover.
  trace_delivery("voice-delivery target own_app={}", app_pid && *app_pid == s.own_pid);
  auto focused = read_as<AxElementRef>(*app, platform::kAxFocusedUIElement);
  if (!focused) return std::unexpected(1);
  // A focused element without a selected range counts as a failed read, which sends freeze to the
  // app-paste fallback.
  auto range = read_as<AxTextRange>(**focused, platform::kAxSelectedTextRange);
  if (!range) return std::unexpected(1);
  FocusedTarget out{app, *focused, *range};
  out.display = display_of(**focused, s);
  return out;
}

uint64_t take_target_id(FrozenDeliveryTarget& t) {
  const uint64_t id = t.next_target_id;
  // The counter starts at 1, so handed-out ids are not 0, which FrozenTargetAnswer reserves for
  // "nothing frozen". At the maximum it stops advancing, and every later call returns that same
  // value.
  if (t.next_target_id != std::numeric_limits<uint64_t>::max()) ++t.next_target_id;
  return id;
}

void release_element_target(FrozenDeliveryTarget& t) {
  t.application_element.reset();
  t.focused_element.reset();
  t.selected_range = {};
  t.element_target_id = 0;
  t.display = std::string(kMainDisplay);
}

FrozenTargetAnswer set_app_paste(FrozenDeliveryTarget& t, int32_t pid) {
  // The id is taken before the element fields are cleared. The fallback always answers
  // kMainDisplay, since no field position is known.
  const uint64_t id = take_target_id(t);
  release_element_target(t);
  t.app_paste_kind = 1;
  t.app_paste_target_id = id;
  t.app_paste_pid = pid;
  return {id, std::string(kMainDisplay)};
}

bool has_element_target(const FrozenDeliveryTarget& t, uint64_t id) {
  // An id match alone is not enough: both references must be held, so a released target, whose id
  // is 0, never matches.
  return t.application_element && t.focused_element && t.element_target_id == id;
}

// Key down, then key up; false when either could not be posted.
bool post_paste_chord(platform::KeyPoster& poster) {
  // Key up is posted only when key down succeeded; a failed key up still returns false after the
  // down went out.
  if (!poster.post_paste_key(true)) return false;
  return poster.post_paste_key(false).has_value();
}

bool post_command_v(const DeliveryServices& s) { return s.key_poster && post_paste_chord(*s.key_poster); }

// The shell's own paste; answers NotSent when nothing took it.
std::optional<PasteDispatch> paste_into_own_app(const DeliveryServices& s) {
  // Off the main thread nothing is posted at all. nullopt means the chord went out, and the caller
  // must treat the paste as unconfirmed.
  if (!on_main_thread(s)) return PasteDispatch::NotSent;
  if (!s.paste_into_own_app || !s.paste_into_own_app()) {
    trace_delivery("voice-delivery paste=responder-refused");
    return PasteDispatch::NotSent;
  }
  return std::nullopt;
}

bool selection_changed(const FrozenDeliveryTarget& t) {
  auto now = read_as<AxTextRange>(*t.focused_element, platform::kAxSelectedTextRange);
  // An unreadable selection counts as unchanged, so a field that stops answering never confirms a
  // paste.
  return now && *now != t.selected_range;
}

// A paste that was sent but not seen may still fetch the clipboard: the
// earlier contents (a password, say) must not be on offer when it does. Waits
// a bounded while for the field to show the text; true when it did.
bool settle_unconfirmed_paste(const FrozenDeliveryTarget& t, uint64_t target_id, PasteboardSession& board,
                              uint64_t written, const DeliveryServices& s) {
  const bool element = has_element_target(t, target_id);
  // With the default paste_settle_ms of 1000 and 20 ms steps, this polls up to 50 times; a settle
  // time of 0 returns false at once. The clipboard is checked before each sleep, so text replaced
  // by someone else ends the wait as unconfirmed. App-paste targets have no element and can only
  // wait out the time.
  for (uint64_t waited = 0; waited < s.paste_settle_ms; waited += kPasteCheckIntervalMs) {
    if (!pasteboard_unchanged(board, written)) return false;
    s.clocks.sleep_ms(kPasteCheckIntervalMs);
    if (element && selection_changed(t)) return true;
  }
  return false;
}

// Our own window pastes after this delivery has returned to the main loop:
// the earlier contents go back later, and only when nobody changed the
// clipboard since our text. Without a way to run later they stay away, so
// that our own window never pastes them in place of the text.
DeliveryResult restore_after_own_paste(PasteboardSession& board, uint64_t base, uint64_t written,
                                       const DeliveryServices& s) {
  // Replaced meanwhile, or nothing kept: the ordinary ending says what that means.
  if (!pasteboard_unchanged(board, written) || !board.open || board.base_count != base || !board.saved_items)
    return end_pasteboard_session(base, true, written, board);
  std::vector<platform::PasteboardItem> items = std::move(*board.saved_items);
  close_pasteboard_session(board);
  auto task = [clipboard = board.pasteboard, items = std::move(items), written] {
    // The delayed task leaves the clipboard alone if anything wrote after our text. An empty saved
    // list leaves the clipboard cleared.
    if (clipboard->change_count() != written) return;
    clipboard->clear_contents();
    if (!items.empty()) (void)clipboard->write_items(items);
  };
  // Saved with an insertion failure is answered because the paste itself stays unconfirmed.
  if (s.run_later && s.run_later(s.paste_settle_ms, std::move(task)))
    return DeliveryResult{.kind = DeliveryResult::Kind::Saved, .saved_failure = FailureKind::Insertion};
  // The text stays on offer in place of the earlier contents.
  return DeliveryResult{.kind = DeliveryResult::Kind::Copied};
}

}  // namespace

DeliveryServices delivery_services(const VoiceServices& services, std::function<bool()> on_main_thread,
                                   Clocks clocks,
                                   std::function<bool(uint64_t delay_ms, std::function<void()> task)> run_later) {
  DeliveryServices d;
  d.accessibility = services.accessibility;
  d.key_poster = services.key_poster;
  d.screens = services.screens;
  // own_pid lets freeze and dispatch recognise this process as frontmost. secure_input is not set
  // here, so services built this way never report secure input.
  d.own_pid = static_cast<int32_t>(getpid());
  d.on_main_thread = std::move(on_main_thread);
  // The window system hands the keystroke to our own focused widget.
  if (auto poster = services.key_poster)
    d.paste_into_own_app = [poster] { return post_paste_chord(*poster); };
  d.clocks = std::move(clocks);
  d.run_later = std::move(run_later);
  return d;
}

void release_delivery_target(FrozenDeliveryTarget& target) {
  release_element_target(target);
  target.app_paste_kind = 0;
}

void clear_delivery_target(FrozenDeliveryTarget& target) {
  release_delivery_target(target);
  target.accessibility_denied = false;
}

bool is_eligible_text_field(const AxElement& element) {
  auto role = read_as<std::string>(element, platform::kAxRole);
  auto subrole = read_as<std::string>(element, platform::kAxSubrole);
  auto enabled = read_as<bool>(element, platform::kAxEnabled);
  const bool role_ok = role && (*role == platform::kAxTextFieldRole || *role == platform::kAxTextAreaRole ||
                                *role == platform::kAxComboBoxRole);
  const bool secure = subrole && *subrole == platform::kAxSecureTextFieldSubrole;
  // A field needs one of the three roles, must not carry the secure-text subrole, and must report
  // enabled as true; an unreadable enabled attribute counts as disabled.
  return role_ok && !secure && enabled.value_or(false);
}

FrozenTargetAnswer freeze_delivery_target(FrozenDeliveryTarget& target, const DeliveryServices& s) {
  delivery_trace().restart();
  trace_delivery("voice-delivery freeze=begin");
  // The checks run in this order: permission, then this process as frontmost, then the focused
  // element, and the frontmost-app fallback only when no element could be read.
  if (!trusted(s)) {
    trace_delivery("voice-delivery freeze=accessibility-denied");
    target.accessibility_denied = true;
    release_delivery_target(target);
    return {};
  }
  target.accessibility_denied = false;
  // Clearing the flag matters because revalidate and dispatch test app_paste_kind first: a
  // leftover 1 would make a new element target be handled as an app paste.
  target.app_paste_kind = 0;
  // When this process is frontmost, the element lookup would refuse it, so it goes straight to the
  // own-app paste unless secure input is on.
  if (frontmost(s) == s.own_pid) {
    if (secure_input(s)) {
      trace_delivery("voice-delivery freeze=secure-input");
      release_delivery_target(target);
      return {};
    }
    auto answer = set_app_paste(target, s.own_pid);
    trace_delivery("voice-delivery freeze=app-paste-fallback own_app=true");
    return answer;
  }
  auto found = focused_text_target(s);
  if (found) {
    if (is_eligible_text_field(*found->focused)) {
      const uint64_t id = take_target_id(target);
      target.application_element = found->application;
      target.focused_element = found->focused;
      target.selected_range = found->range;
      target.element_target_id = id;
      target.display = found->display;
      trace_delivery("voice-delivery freeze=ready");
      return {id, found->display};
    }
    // An ineligible field, such as a secure text field, releases everything and does not fall back
    // to app paste.
    trace_delivery("voice-delivery freeze=ineligible-field");
    release_delivery_target(target);
    return {};
  }
  // Reached when no pid or an element read failed. The pid is read again, and the fallback is
  // refused under secure input.
  auto pid = frontmost(s);
  if (!pid || secure_input(s)) {
    release_delivery_target(target);
    return {};
  }
  auto answer = set_app_paste(target, *pid);
  trace_delivery("voice-delivery freeze=app-paste-fallback");
  return answer;
}

bool focus_still_on_target(const FrozenDeliveryTarget& t, uint64_t target_id, const DeliveryServices& s) {
  if (!trusted(s)) {
    trace_delivery("voice-delivery focus=accessibility-denied");
    return false;
  }
  if (!has_element_target(t, target_id)) {
    trace_delivery("voice-delivery focus=no-frozen-target");
    return false;
  }
  auto now = focused_text_target(s);
  if (!now) return false;
  // same_as compares the frozen references with freshly read ones, so focus moved to another field
  // of the same app also fails.
  const bool app_same = t.application_element->same_as(*now->application);
  const bool field_same = t.focused_element->same_as(*now->focused);
  const bool eligible = is_eligible_text_field(*now->focused);
  if (!app_same || !field_same || !eligible)
    trace_delivery("voice-delivery focus app_same={} field_same={} eligible={}", app_same, field_same, eligible);
  return app_same && field_same && eligible;
}

bool revalidate_delivery_target(const FrozenDeliveryTarget& t, uint64_t target_id, const DeliveryServices& s) {
  // The fallback has no element, so it is checked only by id, frontmost pid, permission and secure
  // input.
  if (t.app_paste_kind == 1)
    return t.app_paste_target_id == target_id && frontmost(s) == t.app_paste_pid && trusted(s) && !secure_input(s);
  if (!has_element_target(t, target_id)) {
    trace_delivery("voice-delivery revalidate=no-frozen-target");
    return false;
  }
  // The selection must match exactly. A caret moved by typing since the freeze makes the target
  // stale, and nothing is pasted.
  auto range = read_as<AxTextRange>(*t.focused_element, platform::kAxSelectedTextRange);
  const bool focus_same = focus_still_on_target(t, target_id, s);
  const bool selection_same = range && *range == t.selected_range;
  trace_delivery("voice-delivery revalidate focus_same={} selection_same={}", focus_same, selection_same);
  return focus_same && selection_same;
}

PasteDispatch dispatch_paste(const FrozenDeliveryTarget& t, uint64_t target_id, const DeliveryServices& s) {
  if (!revalidate_delivery_target(t, target_id, s)) return PasteDispatch::NotSent;
  if (t.app_paste_kind == 1) {
    if (t.app_paste_pid == s.own_pid) {
      if (auto refused = paste_into_own_app(s)) return *refused;
      trace_delivery("voice-delivery paste=own-app-dispatched-unconfirmed");
      return PasteDispatch::Unconfirmed;
    }
    if (!post_command_v(s)) return PasteDispatch::NotSent;
    trace_delivery("voice-delivery paste=app-dispatched-unconfirmed");
    return PasteDispatch::Unconfirmed;
  }
  // Guards the dereference of application_element below.
  if (!has_element_target(t, target_id)) return PasteDispatch::NotSent;
  // Own references: the target stays whole whatever happens meanwhile.
  const FrozenDeliveryTarget held = t;
  auto app_pid = held.application_element->pid();
  const bool own_app = app_pid && *app_pid == s.own_pid;
  trace_delivery("voice-delivery paste=dispatch own_app={}", own_app);
  if (own_app) {
    if (auto refused = paste_into_own_app(s)) return *refused;
  } else if (!post_command_v(s)) {
    return PasteDispatch::NotSent;
  }
  bool focus = false;
  bool changed = false;
  // With 15 checks 20 ms apart, this waits at most 300 ms and stops early once focus leaves or the
  // selection moves. Confirmed needs both: focus still on the field and a changed selection.
  for (int check = 0; check < kPasteChecks; ++check) {
    s.clocks.sleep_ms(kPasteCheckIntervalMs);
    changed = selection_changed(held);
    focus = focus_still_on_target(held, target_id, s);
    if (!focus || changed) break;
  }
  trace_delivery("voice-delivery paste=checked focus_same={} selection_changed={}", focus, changed);
  return focus && changed ? PasteDispatch::Confirmed : PasteDispatch::Unconfirmed;
}

DeliveryResult deliver_final_text(FrozenDeliveryTarget& target, PasteboardSession& board,
                                  const DeliveryServices& s, uint64_t target_id, std::string_view final_text,
                                  DeliveryFlags flags, ChangeCountReader reader) {
  const bool keep = flags.copy_final_text_to_clipboard;
  // With keep, the text stays on the clipboard afterwards; otherwise the earlier contents are to
  // come back.
  const bool restore = !keep;
  const auto saved = [](FailureKind kind) {
    return DeliveryResult{.kind = DeliveryResult::Kind::Saved, .saved_failure = kind};
  };
  auto at_start = reader.try_recv();
  // An empty reader counts as unchanged. Otherwise the count it holds is compared with the board's
  // current count.
  const bool changed = at_start && *at_start != pasteboard_change_count(board);
  open_pasteboard_session(board);
  const uint64_t base = board.base_count;
  (void)revalidate_delivery_target(target, target_id, s);

  // When restoring, a clipboard that changed before this delivery leaves nothing pasted; the same
  // happens when the count moved after the session opened.
  if ((changed && !keep) || pasteboard_change_count(board) != base) {
    close_pasteboard_session(board);
    return saved(FailureKind::Insertion);
  }
  // A stale target still gets the text on the clipboard when keep is set. That answers Copied, or
  // Saved with a clipboard failure when the write fails.
  if (!revalidate_delivery_target(target, target_id, s)) {
    DeliveryResult result = saved(FailureKind::Insertion);
    if (keep)
      result = write_pasteboard_in_session(board, final_text, base)
                   ? DeliveryResult{.kind = DeliveryResult::Kind::Copied}
                   : saved(FailureKind::Clipboard);
    close_pasteboard_session(board);
    return result;
  }
  auto written = write_pasteboard_in_session(board, final_text, base);
  if (!written) return saved(FailureKind::Clipboard);

  // Nothing is pasted from a clipboard that no longer holds the text.
  PasteDispatch paste = PasteDispatch::NotSent;
  if (revalidate_delivery_target(target, target_id, s) && pasteboard_unchanged(board, *written))
    paste = dispatch_paste(target, target_id, s);
  // Own-window pastes happen only after returning to the main loop, so restoring now would hand
  // that window the earlier contents. The restore is deferred instead.
  if (paste == PasteDispatch::Unconfirmed && restore && target.app_paste_kind == 1 &&
      target.app_paste_pid == s.own_pid)
    return restore_after_own_paste(board, base, *written, s);
  // Other unconfirmed pastes get the settle wait, and a selection change seen during it upgrades
  // the result to Confirmed.
  if (paste == PasteDispatch::Unconfirmed && restore && settle_unconfirmed_paste(target, target_id, board, *written, s))
    paste = PasteDispatch::Confirmed;
  if (paste == PasteDispatch::Confirmed) return finish_pasteboard_session(base, restore, *written, board);
  return end_pasteboard_session(base, restore, *written, board);
}

}  // namespace tov::voice
