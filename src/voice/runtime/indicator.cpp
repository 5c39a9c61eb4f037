/*
 * Places the indicator panel and publishes the dictation state to it. place_indicator_panel picks
 * the screen under the pointer, sizes the panel to the notch or to a plain width, and centres it
 * on that screen's top edge. publish_indicator_state runs that placement, builds the indicator
 * body, stores it in the shared cell for pages that load later, and emits it. Every publish raises
 * a shared generation, so a delayed hide from spawn_delayed_window_message stands down when
 * anything was published after it was scheduled. The session helpers throttle publishes, end
 * sessions with an outcome and match composer answers to the current session id.
 */
#include "voice/runtime/indicator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace tov::voice {

namespace {
// Width added to the notch: a notch 200 wide gives a panel 416 wide.
constexpr double kNotchMargin = 192 + 24;
// Frame differences of up to half a unit count as equal, so rounding noise never resizes or moves
// the window.
constexpr double kSnap = 0.5;
}  // namespace

std::expected<PanelPlacement, std::optional<std::string>> place_indicator_panel(IndicatorPart& part) {
  using Fail = std::unexpected<std::optional<std::string>>;
  // A failure without text means the panel cannot be placed yet (wrong thread, no screens, no
  // window); platform failures carry their own text.
  if (!part.main || !part.main->is_current() || !part.screens) return Fail(std::nullopt);
  auto list = part.screens->screens();
  if (list.empty()) return Fail(std::nullopt);
  // The first screen is the default when the pointer position is unknown or lies on none of the
  // screens.
  const platform::ScreenInfo* screen = &list.front();
  if (auto pointer = part.screens->mouse_location()) {
    for (const auto& s : list)
      if (s.frame.contains(pointer->first, pointer->second)) {
        screen = &s;
        break;
      }
  }
  PanelPlacement placement;
  placement.top_inset = std::max(screen->top_inset, 0.0);
  // A notch is measured only on a screen with a top inset and both top areas: the gap from the
  // left area's right edge to the right area's x, clamped at zero. A left area at 0 with width 700
  // and a right area at 900 give 200.
  if (placement.top_inset > 0 && screen->top_left_area && screen->top_right_area)
    placement.notch_width =
        std::max(screen->top_right_area->x - (screen->top_left_area->x + screen->top_left_area->width), 0.0);
  double width = placement.notch_width > 0 ? placement.notch_width + kNotchMargin : kIndicatorPlainWidth;

  if (!part.window) return Fail(std::nullopt);
  auto frame = part.window->frame();
  if (!frame) return Fail(frame.error());
  // The frame is read again after resizing, so the position check below sees the new size.
  if (std::fabs(frame->width - width) > kSnap) {
    if (auto r = part.window->set_content_size(width, kIndicatorHeight); !r) return Fail(r.error());
    frame = part.window->frame();
    if (!frame) return Fail(frame.error());
  }
  // Centred on the screen's very top edge.
  double x = screen->frame.x + (screen->frame.width - width) / 2;
  // A screen at x 0 that is 1440 wide puts a panel 416 wide at x 512; y is the screen's top.
  double y = screen->frame.y;
  if (std::fabs(frame->x - x) > kSnap || std::fabs(frame->y - y) > kSnap) {
    if (auto r = part.window->set_top_left(x, y); !r) return Fail(r.error());
  }
  return placement;
}

std::string current_session_id(const IndicatorPart& part) {
  // Only show_indicator changes the counter, so every publish within one showing carries the same
  // id.
  return "voice-session-" + std::to_string(part.session_counter);
}

IndicatorResult show_indicator(IndicatorPart& part, const IndicatorSnapshot& snapshot) {
  // A placement failure returns before the counter moves, so a failed show starts no new session
  // id.
  if (auto p = place_indicator_panel(part); !p) return std::unexpected(p.error());
  // Stops at the largest value instead of wrapping back to an id already used.
  if (part.session_counter != std::numeric_limits<uint64_t>::max()) ++part.session_counter;
  if (auto r = part.window->order_front(); !r) return std::unexpected(std::optional<std::string>(r.error()));
  return publish_indicator_state(part, snapshot);
}

Json composer_line_record(const IndicatorSnapshot& snapshot) {
  Json records = Json::array();
  // Ids are positions in the snapshot, voice-line-0 upward.
  size_t position = 0;
  for (const auto& line : snapshot.lines) {
    records.push_back(Json{{"id", "voice-line-" + std::to_string(position++)},
                           {"kind", line.committed ? "committed" : "tentative"},
                           {"text", line.text}});
  }
  return records;
}

Json indicator_body(const IndicatorPart& part, const IndicatorSnapshot& snapshot, const PanelPlacement& placement) {
  Json body = Json::object();
  // A notice takes precedence over the capture-limit warning; with neither, the field is null.
  if (snapshot.notice)
    body["capWarning"] = *snapshot.notice;
  else if (snapshot.capture_limit_reached)
    body["capWarning"] = "Capture limit reached.";
  else
    body["capWarning"] = nullptr;
  body["deliveryTarget"] = part.delivery_target;
  body["elapsedMs"] = snapshot.elapsed_ms;
  body["finalText"] = nullptr;
  // The level is capped at 1000 and scaled to 0..1: 250 gives 0.25, 1500 gives 1.0, and no level
  // gives 0.
  body["level"] = snapshot.level ? std::min<uint16_t>(*snapshot.level, 1000) / 1000.0 : 0.0;
  body["mode"] = std::string(capture_mode_name(part.capture_mode));
  body["notchHeight"] = placement.top_inset;
  body["notchWidth"] = placement.notch_width;
  body["sessionId"] = current_session_id(part);
  if (snapshot.started_at_monotonic_ms)
    body["startedAtMonotonicMs"] = *snapshot.started_at_monotonic_ms;
  else
    body["startedAtMonotonicMs"] = nullptr;
  body["state"] = std::string(indicator_state_text(snapshot.state));
  // Transcript lines go only to the composer target; other targets get an empty list.
  body["transcript"] = part.delivery_target == "tovalmere-composer" ? composer_line_record(snapshot) : Json::array();
  body["type"] = "indicator";
  return body;
}

IndicatorResult publish_indicator_state(IndicatorPart& part, const IndicatorSnapshot& snapshot) {
  // First, so that every hide scheduled before this publish stands down.
  part.publish_generation->fetch_add(1, std::memory_order_acq_rel);
  auto placement = place_indicator_panel(part);
  if (!placement) return std::unexpected(placement.error());
  Json body = indicator_body(part, snapshot, *placement);
  // Stored before the emit, so a page that loads or listens later still gets this body even if the
  // emit fails.
  store_shared_voice_state(*part.state, body);
  // A missing sink counts as a failed send.
  if (!part.emit || !part.emit(body))
    return std::unexpected(std::optional<std::string>("The indicator could not be sent to the pages."));
  return {};
}

void handle_indicator_page_load(SharedVoiceState& cell, const VoiceEventSink& emit, PageLoadEvent event) {
  if (event == PageLoadEvent::Finished) handle_indicator_listen(cell, emit);
}

void handle_indicator_listen(SharedVoiceState& cell, const VoiceEventSink& emit) {
  // The latest body is read and sent while the cell's mutex is held.
  std::lock_guard lock(cell.mu);
  if (cell.latest && emit) emit(*cell.latest);
}

void run_delayed_window_message(MainThread* main, std::shared_ptr<platform::PanelWindow> window,
                                std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t seen,
                                uint64_t delay_ms, std::function<void(uint64_t)> sleep_ms) {
  // Sleeps on the calling thread, not the main one; a zero delay or a missing sleep function
  // checks at once.
  if (delay_ms > 0 && sleep_ms) sleep_ms(delay_ms);
  // Any publish since `seen` was read cancels the hide, and so does a missing main thread.
  if (generation->load(std::memory_order_acquire) != seen || !main) return;
  // The window belongs to the main thread; check again there, a publish may
  // have come between.
  main->post([window, generation, seen] {
    if (generation->load(std::memory_order_acquire) == seen && window) (void)window->order_out();
  });
}

void spawn_delayed_window_message(IndicatorPart& part, uint64_t delay_ms) {
  // The generation is read now, so any publish between this call and the hide cancels it.
  uint64_t seen = part.publish_generation->load(std::memory_order_acquire);
  auto body = [main = part.main, window = part.window, generation = part.publish_generation, seen, delay_ms,
               sleep = part.clocks.sleep_ms] {
    run_delayed_window_message(main, window, generation, seen, delay_ms, sleep);
  };
  // Without a thread the panel stays until the next publish moves or hides
  // it; hiding at once would cut the final state short.
  if (part.start_thread) {
    (void)part.start_thread(body);
    return;
  }
  // If std::thread cannot start, the system_error is swallowed and the panel stays.
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
  }
}

SessionStatus publish_indicator_throttled(VoiceSession& s, IndicatorPart& part, IndicatorState state) {
  uint64_t now = part.clocks.monotonic_ms();
  // Skipped when the last publish was less than kIndicatorThrottleMs ago, or when the clock reads
  // earlier than it did then; a skipped call still reports Done.
  if (s.indicator_throttle_at && (now < *s.indicator_throttle_at || now - *s.indicator_throttle_at < kIndicatorThrottleMs))
    return SessionStatus::Done;
  // Recorded before publishing, so a failed publish also holds off the next one.
  s.indicator_throttle_at = now;
  if (!publish_indicator_state(part, build_indicator_snapshot(s, state, now))) return SessionStatus::PublishFailed;
  return SessionStatus::Done;
}

void reset_session(VoiceSession& s) {
  CaptureMode mode = s.capture_mode;  // the last mode stays
  // Every other field returns to its default.
  s = VoiceSession{};
  s.capture_mode = mode;
}

SessionStatus apply_delivery_result(VoiceSession& s, IndicatorPart& part, const DeliveryResult& result,
                                    const SessionEnding& ending) {
  CaptureOutcome outcome = result.outcome();
  FailureKind kind = result.failure_kind();
  // An outcome that cannot be settled leaves both the session and the panel untouched.
  if (settle_session_outcome(s, outcome, kind) != SessionStatus::Done) return SessionStatus::NotAllowed;
  // The stop cue follows a played start cue unless the text was saved. The flag clears even with
  // sounds off, so the cue never plays twice.
  if (result.kind != DeliveryResult::Kind::Saved && s.start_cue_played) {
    s.start_cue_played = false;
    if (ending.sounds && ending.play_stop_sound) ending.play_stop_sound();
  }
  // On a failed publish, the hide is not scheduled and the session is not reset.
  if (!publish_indicator_state(part, build_outcome_snapshot(s, outcome, kind, part.clocks.monotonic_ms())))
    return SessionStatus::PublishFailed;
  // Scheduled after the final publish, so the hide waits on that publish's generation.
  spawn_delayed_window_message(part, kIndicatorHideDelayMs);
  reset_session(s);
  return SessionStatus::Done;
}

std::optional<DeliveryResult> match_pending_delivery(VoiceSession& s, const IndicatorPart& part,
                                                     std::string_view session_id, bool inserted) {
  // Only an awaited composer delivery can be matched.
  if (!s.delivery_pending || !s.composer || !*s.composer) return std::nullopt;
  // An answer for another session id leaves the delivery pending.
  if (session_id != current_session_id(part)) return std::nullopt;
  s.delivery_pending = false;
  if (inserted) return DeliveryResult{DeliveryResult::Kind::Inserted};
  // Not inserted: the text counts as saved, with an insertion failure and the false flag.
  return DeliveryResult{DeliveryResult::Kind::Saved, false, FailureKind::Insertion};
}

}  // namespace tov::voice
