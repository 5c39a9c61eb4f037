/*
 * Runs a dictation session on the main thread, from a page or shortcut start, through recording
 * and transcription, to the handover of its text. prepare_dictation arms it: it takes the delivery
 * target, starts the microphone thread and collects samples into a pre-roll ring while the phase
 * is Armed. start_capture_worker hands that ring and the plan to a capture worker thread and moves
 * to Listening. Each pump pass, process_session_events drains samples, checks the keyboard
 * listener and microphone, turns key events into actions, and handles worker events until
 * hand_over or a Finished event ends the session. LiveSession holds the phase, the channels to
 * both threads, and a SessionDesk of hooks that wire_session_desk binds to the listener,
 * pasteboard, delivery target and permission guidance.
 */
#include "voice/runtime/session.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/thread_name.h"
#include "voice/history/runtime_time.h"
#include "voice/runtime/dictation_notice.h"
#include "voice/runtime/keyboard_listener.h"
#include "voice/runtime/runtime.h"
#include "voice/runtime/shortcut_capture.h"

namespace tov::voice {
namespace {

// Puts a page- or notice-facing sentence on the error side of Answer<void>.
Answer<void> fail_with(std::string_view message) { return std::unexpected(std::string(message)); }
// The kinds passed here are 0, 1 and 2; their sentences come from dictation_notice_text, so each
// caller only picks a kind.
Answer<void> fail_kind(uint8_t kind) { return fail_with(dictation_notice_text(kind)); }

// Reads 0 when no monotonic clock is wired, so no caller invokes an empty std::function.
uint64_t now_ms(const LiveSession& live) { return live.clocks.monotonic_ms ? live.clocks.monotonic_ms() : 0; }

// Each desk hook may be unset, as in tests, so these helpers do nothing then instead of calling an
// empty function.
void release_target(LiveSession& live) {
  if (live.desk.release_delivery_target) live.desk.release_delivery_target();
}
void drop_reader(LiveSession& live) {
  if (live.desk.drop_change_count_reader) live.desk.drop_change_count_reader();
}

// Ends a shortcut capture in progress and clears the key gesture.
void end_capture_and_gesture(LiveSession& live) {
  if (live.desk.end_shortcut_capture) live.desk.end_shortcut_capture();
  reset_shortcut_gesture(live.shortcuts);
}

void play_cue(LiveSession& live, uint8_t kind) {
  if (live.sounds && live.desk.play_cue) live.desk.play_cue(kind);
}

// Called at each page start and at the top of each pass, so a settings change reaches the next cue
// without a restart.
void remember_sounds(LiveSession& live, const VoiceSettings& settings) {
  live.sounds = settings.sounds;
  if (live.desk.remember_session_sounds) live.desk.remember_session_sounds(settings.start_sound, settings.stop_sound);
}

// The stop-sound callback captures live by reference, so the SessionEnding is only usable while
// this LiveSession exists. It does not check live.sounds itself; it carries e.sounds beside it for
// the delivery code to decide.
SessionEnding session_ending(LiveSession& live) {
  SessionEnding e;
  e.sounds = live.sounds;
  e.play_stop_sound = [&live] {
    if (live.desk.play_cue) live.desk.play_cue(kCueStop);
  };
  return e;
}

// The session back to idle, with everything it held.
void reset_live_session(LiveSession& live) {
  // The target and reader are given up before the session state resets, while the hooks can still
  // see it.
  release_target(live);
  drop_reader(live);
  reset_session(live.session);
}

// The result is tested as a bool by callers: a false result means the panel did not take the
// state.
IndicatorResult publish(LiveSession& live, IndicatorState state) {
  return publish_indicator_state(live.indicator, build_indicator_snapshot(live.session, state, now_ms(live)));
}

IndicatorResult publish_outcome(LiveSession& live) {
  const auto& p = live.session.phase;
  return publish_indicator_state(live.indicator, build_outcome_snapshot(live.session, p.outcome, p.failure, now_ms(live)));
}

// Hides the panel 2 s after a final state and clears the session at once.
void hide_later_and_reset(LiveSession& live) {
  // Only the panel waits for kIndicatorHideDelayMs; the session itself is idle at once, so a new
  // start need not wait for the old panel to go.
  spawn_delayed_window_message(live.indicator, kIndicatorHideDelayMs);
  reset_live_session(live);
}

// Whatever try_send reports is dropped: every caller first sets the request with stop_capture, so
// the worker has it even when the message is not queued.
void queue(CaptureWorkerHandle& w, CaptureInput input) { (void)w.inputs.try_send(std::move(input)); }

// Scales the batch's largest absolute sample to 0..1000. Example: a peak of 16384 gives 16384 *
// 1000 / 32767 = 500. Widening to int32 before std::abs keeps -32768 from overflowing; its 32768
// gives 1000 after the cap.
uint16_t batch_level(const SampleBatch& batch) {
  uint32_t peak = 0;
  for (int16_t s : batch) peak = std::max<uint32_t>(peak, static_cast<uint32_t>(std::abs(static_cast<int32_t>(s))));
  return static_cast<uint16_t>(std::min<uint32_t>(peak * 1000 / 32767, 1000));
}

// Appends, then drops from the front whatever exceeds kPreRollSamples; once the ring is full, a
// batch of n samples pushes out the oldest n.
void append_to_ring(std::vector<int16_t>& ring, const SampleBatch& batch) {
  ring.insert(ring.end(), batch.begin(), batch.end());
  // Only the latest 350 ms stay.
  if (ring.size() > kPreRollSamples)
    ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - kPreRollSamples));
}

// start_capture_worker's failure ending.
Answer<void> worker_start_failed(LiveSession& live, std::string_view message) {
  // The receiver and plan are cleared before fail_session so nothing later in the pass reads them
  // as a start still in progress; fail_session then stops the microphone, publishes Failed and
  // schedules the hide.
  live.samples.reset();
  live.plan.reset();
  fail_session(live);
  return fail_with(message);
}

}  // namespace

// ---- threads -------------------------------------------------------------------

bool SessionThreads::start(std::string_view name, std::function<void()> body) {
  // Threads that have ended are joined here, so the list stays short.
  std::erase_if(threads_, [](Running& r) {
    // Only threads whose body has already returned are joined, so this sweep never blocks; the
    // release store in the thread pairs with this acquire load.
    if (!r.done->load(std::memory_order_acquire)) return false;
    r.thread.join();
    return true;
  });
  // The done flag is shared by the list entry and the thread, so it lives as long as either.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The name is copied into a std::string because the string_view may not outlive this call. A
    // thread the system refuses throws std::system_error, which becomes false.
    std::thread t = make_thread(name, [name = std::string(name), body = std::move(body), done] {
      name_this_thread(name);
      body();
      done->store(true, std::memory_order_release);
    });
    // The entry is added only once the thread exists, so join_all never sees a thread that did not
    // start.
    threads_.push_back(Running{std::move(t), std::move(done)});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Blocks until every thread ends; the threads must already have been told to stop, as the
// destructor does first.
void SessionThreads::join_all() {
  for (auto& r : threads_)
    if (r.thread.joinable()) r.thread.join();
  threads_.clear();
}

LiveSession::~LiveSession() {
  // Tell every thread to end before they are joined: the microphone by its
  // stop sender, the worker by an interrupt and its input sender.
  microphone.reset();
  // The sample receiver goes before the join as well, so nothing here still reads the microphone's
  // channel.
  samples.reset();
  if (worker) {
    stop_capture(worker->shared, CaptureState::InterruptRequested);
    queue(*worker, CaptureInterrupt{});
    worker.reset();
  }
  // Had the stop signals not been sent, this join could wait for threads that never end.
  threads.join_all();
}

void wire_session_desk(LiveSession& live) {
  // Every hook captures this raw pointer, so the LiveSession must stay at the same address and
  // outlive any use of its desk.
  auto* l = &live;
  auto now = [l] { return now_ms(*l); };
  auto& d = live.desk;
  d.require_capture_permissions = [l, now] { return require_capture_permissions(l->guidance, l->services, now()); };
  d.start_keyboard_listener = [l] {
    // Anything other than Listening or NotListening, including Failed, maps to Failed.
    switch (start_keyboard_listener(l->listener)) {
      case ListenerStart::Listening: return SessionDesk::Listener::Listening;
      case ListenerStart::NotListening: return SessionDesk::Listener::NotListening;
      case ListenerStart::Failed: break;
    }
    return SessionDesk::Listener::Failed;
  };
  d.keyboard_lost = [l] { return keyboard_listener_lost(l->listener); };
  d.keyboard_listening = [l] { return l->listener.listening(); };
  // Drains the listener's queue completely on each call; an event that is neither KeyDown nor
  // KeyUp keeps SessionKey's default kind.
  d.take_keys = [l] {
    std::vector<SessionKey> keys;
    while (auto e = try_next_key_event(l->listener)) {
      SessionKey k;
      if (e->kind == ShortcutKeyEvent::Kind::KeyDown) k.kind = SessionKey::Kind::Down;
      if (e->kind == ShortcutKeyEvent::Kind::KeyUp) k.kind = SessionKey::Kind::Up;
      k.chord = std::move(e->chord);
      k.escape = e->escape;
      k.modifier_only = e->modifier_only;
      k.already_held = e->already_held;
      keys.push_back(std::move(k));
    }
    return keys;
  };
  // The target id is kept on live and only the display name returns; release and clear put the id
  // back to 0, which session_rest reads as no target held.
  d.freeze_delivery_target = [l]() -> std::optional<std::string> {
    auto answer = freeze_delivery_target(l->target, l->delivery_services);
    l->target_id = answer.target_id;
    return answer.display;
  };
  d.accessibility_denied = [l] { return l->target.accessibility_denied; };
  d.release_delivery_target = [l] {
    release_delivery_target(l->target);
    l->target_id = 0;
  };
  d.clear_delivery_target = [l] {
    clear_delivery_target(l->target);
    l->target_id = 0;
  };
  d.start_change_count_reader = [l] { l->change_count_reader = start_pasteboard_change_count_reader(l->services.pasteboard); };
  d.has_change_count_reader = [l] { return l->change_count_reader.has_value(); };
  d.drop_change_count_reader = [l] { l->change_count_reader.reset(); };
  // Expects a change-count reader to exist; hand_over checks has_change_count_reader before
  // calling. The reader is moved out and its slot cleared, so each reader serves at most one
  // delivery.
  d.deliver_final_text = [l](const std::string& text, bool copy, bool paste) {
    ChangeCountReader reader = std::move(*l->change_count_reader);
    l->change_count_reader.reset();
    return deliver_final_text(l->target, l->pasteboard, l->delivery_services, l->target_id, text,
                              DeliveryFlags{copy, paste}, std::move(reader));
  };
  d.write_pasteboard_text = [l](std::string_view text) {
    // Reports success only when the write returns a value.
    return write_pasteboard_text(l->pasteboard, text, false, 0).has_value();
  };
  d.end_shortcut_capture = [l] { end_shortcut_capture(l->listener, l->shortcuts); };
  d.step_permission_guidance = [l](uint64_t at) { step_permission_guidance(l->guidance, l->services, at); };
  d.play_cue = [l](uint8_t kind) { play_cue_sound(l->services.sounds, kind); };
  d.remember_session_sounds = [](const std::string& start, const std::string& stop) {
    remember_session_sounds(start, stop);
  };
  d.main_display = [] { return std::string(kMainDisplay); };
  d.shortcut_capture_pending = [l] { return l->listener.capture.has_value(); };
  d.shortcut_capture_step = [l](VoiceRuntime& rt, const RevisedSettings& settings) {
    shortcut_capture_step(rt, l->listener, l->shortcuts, settings);
  };
  // Starts permission guidance for every kind when none is running, then refuses with
  // kShortcutUnavailable unless the capture permissions are in place, the phase is Idle and the
  // session is quiet.
  d.begin_shortcut_capture = [l, now](VoiceRuntime&, ShortcutAction action) -> Answer<Json> {
    // Capturing needs what dictation needs, and a session at rest.
    if (!l->guidance.in_progress())
      start_permission_guidance(l->guidance, l->services, all_permission_kinds(), std::nullopt, now());
    if (!require_capture_permissions(l->guidance, l->services, now()) ||
        l->session.phase.kind != SessionPhase::Kind::Idle || !session_quiet(*l))
      return std::unexpected(std::string(kShortcutUnavailable));
    return begin_shortcut_capture(l->listener, l->shortcuts, action);
  };
  d.request_permission = [l, now](PermissionKind kind) {
    return request_voice_permission(l->guidance, l->services, kind, now());
  };
  d.open_permission_settings = [l](PermissionKind kind) { return open_permission_settings(l->services, kind); };
}

// Quiet means no armed plan, no capture worker and no delivery still busy; page starts are refused
// otherwise.
bool session_quiet(const LiveSession& live) { return !live.plan && !live.worker && !live.delivery.busy(); }

// Gives a rest only when the session holds nothing that needs a pass: an active phase, a plan,
// worker, microphone, sample receiver, frozen target, change-count reader or shortcut capture all
// return nothing, so no rest is offered.
std::optional<PumpRest> session_rest(const LiveSession& live, uint64_t now_ms) {
  if (live.session.phase.kind != SessionPhase::Kind::Idle || !session_quiet(live)) return std::nullopt;
  if (live.microphone || live.samples || live.target_id != 0 || live.change_count_reader) return std::nullopt;
  const KeyboardListener& keys = live.listener;
  if (keys.capture) return std::nullopt;
  PumpRest rest;
  // The guidance moves at most once a poll, and only in a pass.
  if (live.guidance.in_progress()) rest.wake_at_ms = live.guidance.next_poll;
  // A listening tap rings for its key events and its lost signal, which its
  // thread's end sends too: nothing of it is looked at while resting.
  if (!keys.listening()) {
    // Tried again at most every 2 s.
    rest.wake_at_ms = std::min(rest.wake_at_ms, keys.next_start_attempt.value_or(now_ms));
  }
  return rest;
}

// The context holds references into live, so it is only valid while live exists.
DeliveryContext delivery_context(LiveSession& live) {
  return DeliveryContext{live.session, live.indicator, live.delivery, live.write_outcome, session_ending(live)};
}

// The stop time is stamped only on the first stop, since microphone_active goes false here; later
// calls keep the earlier stamp.
void stop_microphone(LiveSession& live) {
  live.microphone.reset();  // the thread sees its stop channel gone and ends
  if (live.microphone_active) live.session.recording_stopped_at = now_ms(live);
  live.microphone_active = false;
}

// ---- session endings -------------------------------------------------------------

void interrupt_session(LiveSession& live) {
  // Any shortcut capture and gesture end first, and the microphone stops before the phase moves,
  // so no sample lands after the interrupt.
  end_capture_and_gesture(live);
  stop_microphone(live);
  using K = SessionPhase::Kind;
  // An armed session has no capture yet, so it is cancelled instead of ending as interrupted.
  if (live.session.phase.kind == K::Armed) {
    (void)cancel_session(live);
    return;
  }
  // From Idle or Finished the transition is refused and nothing else happens.
  if (transition_session(live.session, {K::Starting, K::Listening, K::Transcribing, K::Finishing, K::Delivering},
                         SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture)) !=
      SessionStatus::Done)
    return;
  // The target, reader and composer flag are released only when the panel took the Interrupted
  // state; otherwise they stay held until a later reset.
  if (publish(live, IndicatorState::Interrupted)) {
    drop_reader(live);
    live.session.composer.reset();
    live.session.delivery_pending = false;
    release_target(live);
  }
}

// Maps a cancel onto the phase. Idle and Armed have no final state to show, so their panel is
// hidden at once with delay 0. Delivering is not among the allowed phases, so a session already
// delivering returns NotAllowed. Example: cancelling while Idle hides the panel, then the
// transition from Idle fails and NotAllowed returns.
SessionStatus cancel_session(LiveSession& live) {
  end_capture_and_gesture(live);
  stop_microphone(live);
  using K = SessionPhase::Kind;
  auto kind = live.session.phase.kind;
  if (kind == K::Idle || kind == K::Armed) spawn_delayed_window_message(live.indicator, 0);
  if (kind == K::Armed) {
    (void)abandon_waiting_session(live.session);
  } else {
    if (transition_session(live.session, {K::Starting, K::Listening, K::Transcribing, K::Finishing},
                           SessionPhase::finished(CaptureOutcome::Cancelled, FailureKind::None)) != SessionStatus::Done)
      return SessionStatus::NotAllowed;
    // On a failed publish the target and reader stay held and PublishFailed returns.
    if (!publish(live, IndicatorState::Cancelled)) return SessionStatus::PublishFailed;
  }
  drop_reader(live);
  live.session.composer.reset();
  live.session.delivery_pending = false;
  release_target(live);
  live.session.indicator_display.reset();
  live.session.indicator_throttle_at.reset();
  return SessionStatus::Done;
}

// An armed session is abandoned and Starting or Listening become Finished as Failed; the phase is
// then set to a default SessionPhase whichever branch ran, before Failed is published and the hide
// scheduled.
void fail_session(LiveSession& live) {
  reset_shortcut_gesture(live.shortcuts);
  stop_microphone(live);
  using K = SessionPhase::Kind;
  if (live.session.phase.kind == K::Armed)
    (void)abandon_waiting_session(live.session);
  else
    (void)transition_session(live.session, {K::Starting, K::Listening},
                             SessionPhase::finished(CaptureOutcome::Failed, FailureKind::Capture));
  live.session.pre_roll.reset();
  live.session.capture_id.reset();
  live.session.phase = SessionPhase{};
  (void)publish(live, IndicatorState::Failed);
  hide_later_and_reset(live);
}

// Ends any shortcut capture before the bindings change, hands the new chords to the listener, then
// resets the gesture state.
void reset_capture_state(LiveSession& live, ShortcutBinding push_to_talk, ShortcutBinding toggle_dictation) {
  if (live.desk.end_shortcut_capture) live.desk.end_shortcut_capture();
  live.shortcuts.push_to_talk = std::move(push_to_talk);
  live.shortcuts.toggle_dictation = std::move(toggle_dictation);
  take_shortcut_chords(live.listener, live.shortcuts.push_to_talk, live.shortcuts.toggle_dictation);
  reset_shortcut_gesture(live.shortcuts);
}

// ---- starts --------------------------------------------------------------------

Answer<void> start_recording(LiveSession& live, const fs::path& home_root, const std::string& payload_base_url,
                             const VoiceSettings& settings, const Json& payload, const fs::path& vocabulary_page) {
  // Sounds are remembered before any check, so even a refused start updates the cue settings.
  remember_sounds(live, settings);
  if (!session_quiet(live)) return fail_with(kAlreadyRecording);
  // The payload must be an object whose target is the string kComposerTarget; a missing,
  // non-string or other target is refused. A non-object payload stops here, before the later
  // contains calls.
  const Json* target = payload.is_object() && payload.contains("target") ? &payload.at("target") : nullptr;
  if (!target || !target->is_string() || target->get<std::string>() != kComposerTarget)
    return fail_with("Voice cannot use that destination.");
  for (const char* field : {"mode", "language"})
    if (!payload.contains(field)) return fail_with(std::string("Voice is missing ") + field + ".");
  // A route is either route itself or both provider and model.
  if (!payload.contains("route") && !(payload.contains("provider") && payload.contains("model")))
    return fail_with("Voice is missing its transcription route.");
  // Fields in the payload override a copy of the stored settings; the stored settings are not
  // changed.
  auto copy = settings_from_json(settings, payload);
  if (!copy) return std::unexpected(copy.error());
  if (copy->provider.empty() || copy->model.empty()) return fail_with("Choose a Voice transcription route.");
  // This call passes 1 where start_from_shortcut passes 0; prepare_dictation and
  // start_capture_worker treat plan.starter == 1 as a composer session.
  auto plan = live.catalogue ? check_capture_route(home_root, payload_base_url, *copy, 1, vocabulary_page, *live.catalogue)
                             : check_capture_route(home_root, payload_base_url, *copy, 1, vocabulary_page);
  if (!plan) return std::unexpected(plan.error());
  // A page start arms and starts the worker in one call.
  if (auto r = prepare_dictation(live, std::move(*plan)); !r) return r;
  return start_capture_worker(live);
}

Answer<void> start_from_shortcut(LiveSession& live, const fs::path& home_root, const std::string& payload_base_url,
                                 const VoiceSettings& settings, const fs::path& vocabulary_page) {
  // Only an idle session gets the Starting panel, shown before the route check so it appears at
  // once; its view is cleared and its display defaults to main.
  if (live.session.phase.kind == SessionPhase::Kind::Idle) {
    if (!live.session.indicator_display)
      live.session.indicator_display = live.desk.main_display ? live.desk.main_display() : std::string("main");
    live.session.sample_count = 0;
    live.session.level = 0;
    live.session.transcript.clear();
    live.session.started_at_monotonic_ms.reset();
    live.session.indicator_throttle_at.reset();
    // A shortcut start always delivers to an application; the composer is reached only through
    // start_recording.
    live.indicator.delivery_target = "external";
    (void)show_indicator(live.indicator,
                         build_indicator_snapshot(live.session, IndicatorState::Starting, now_ms(live)));
  }
  // No quiet check here: run_actions skips starts while a worker runs or a delivery is busy.
  auto plan = live.catalogue ? check_capture_route(home_root, payload_base_url, settings, 0, vocabulary_page, *live.catalogue)
                             : check_capture_route(home_root, payload_base_url, settings, 0, vocabulary_page);
  if (!plan) return std::unexpected(plan.error());
  if (auto r = prepare_dictation(live, std::move(*plan)); !r) return r;
  return start_capture_worker(live);
}

Answer<void> prepare_dictation(LiveSession& live, CapturePlan plan) {
  // The channel, overflow flag and sink are made before any check; on an early refusal they are
  // simply dropped.
  capture_trace().restart();
  auto [sample_tx, sample_rx] = sample_channel();
  auto overflow = std::make_shared<std::atomic<bool>>(false);
  auto sink = make_sample_sink(std::move(sample_tx), overflow);

  // A missing permissions hook counts as refused.
  if (!live.desk.require_capture_permissions || !live.desk.require_capture_permissions()) return fail_kind(2);
  auto listener = live.desk.start_keyboard_listener ? live.desk.start_keyboard_listener() : SessionDesk::Listener::Failed;
  if (listener == SessionDesk::Listener::NotListening) return fail_kind(2);
  if (listener == SessionDesk::Listener::Failed) return fail_kind(0);

  bool composer = plan.starter == 1;
  std::optional<std::string> display;
  // A composer start drops any frozen target, since its text goes to the page.
  if (composer) {
    // An earlier shortcut capture's target or refusal must not reach the page's capture.
    if (live.desk.clear_delivery_target) live.desk.clear_delivery_target();
    display = live.desk.main_display ? live.desk.main_display() : std::string("main");
  } else {
    // A shortcut start freezes the delivery target and starts the change-count reader now, before
    // recording; hand_over later relies on both.
    display = live.desk.freeze_delivery_target ? live.desk.freeze_delivery_target() : std::nullopt;
    if (live.desk.start_change_count_reader) live.desk.start_change_count_reader();
  }
  auto undo_target = [&] {
    release_target(live);
    drop_reader(live);
  };
  // Only an idle session may be armed; any other phase is refused after giving back the target
  // just taken.
  if (live.session.phase.kind != SessionPhase::Kind::Idle) {
    undo_target();
    return fail_kind(1);
  }
  // The pre-roll ring exists only while Armed, with room reserved for kPreRollSamples.
  live.session.pre_roll.emplace();
  live.session.pre_roll->reserve(kPreRollSamples);
  // The mode is kept here and copied into the session when the worker starts.
  live.ring_mode = plan.while_speaking ? CaptureMode::WhileSpeaking : CaptureMode::AfterRecording;
  live.session.phase = SessionPhase{SessionPhase::Kind::Armed};
  // give_up abandons the armed phase and gives back the target, so each later failure leaves the
  // session idle.
  auto give_up = [&] {
    (void)abandon_waiting_session(live.session);
    undo_target();
    return fail_kind(0);
  };
  if (live.microphone) return give_up();

  auto audio = live.services.audio_input;
  if (!audio) return give_up();
  auto [stop_tx, stop_rx] = bounded_channel<MicrophoneCommand>(1);
  auto [status_tx, status_rx] = bounded_channel<MicrophoneStatus>(1);
  // With no override, authorization asks the permissions service, mapping any answer other than
  // Granted or Denied to Undetermined; without a service it uses microphone_authorization with no
  // arguments.
  auto authorization = live.microphone_authorization;
  if (!authorization) {
    auto permissions = live.services.permissions;
    authorization = [permissions] {
      if (!permissions) return microphone_authorization();
      switch (microphone_authorization(*permissions)) {
        case platform::MicrophoneAccess::Granted: return MicrophoneAuthorization::Granted;
        case platform::MicrophoneAccess::Denied: return MicrophoneAuthorization::Denied;
        case platform::MicrophoneAccess::Undetermined: break;
      }
      return MicrophoneAuthorization::Undetermined;
    };
  }
  // The channel ends are held through shared_ptr and moved out once when the body runs; the lambda
  // is mutable so that move is allowed.
  auto body = [stop_rx = std::make_shared<Receiver<MicrophoneCommand>>(std::move(stop_rx)),
               status_tx = std::make_shared<Sender<MicrophoneStatus>>(std::move(status_tx)), sink = std::move(sink),
               audio, authorization]() mutable {
    run_microphone_thread(std::move(*stop_rx), std::move(*status_tx), std::move(sink), *audio, authorization);
  };
  // The handle is stored only after the thread has started; stop_microphone drops it, closing the
  // stop channel.
  if (!live.threads.start("tov-voice-mic", std::move(body))) return give_up();
  live.microphone = MicrophoneHandle{std::move(stop_tx), std::move(status_rx)};
  live.microphone_active = true;
  // Stamps and cue flags are cleared so the cues of a previous session do not count for this one.
  live.session.recording_started_at.reset();
  live.session.recording_stopped_at.reset();
  live.session.start_cue_played = false;
  live.session.stop_cue_played = false;

  live.session.composer = composer;
  live.indicator.delivery_target = composer ? std::string(kComposerTarget) : std::string("external");
  live.session.delivery_pending = false;
  live.session.indicator_display = display;
  live.session.sample_count = 0;
  live.session.level = 0;
  live.session.transcript.clear();
  live.session.indicator_throttle_at.reset();
  live.session.started_at_monotonic_ms.reset();
  live.samples = std::move(sample_rx);
  live.overflow = std::move(overflow);
  live.plan = std::move(plan);
  return {};
}

Answer<void> start_capture_worker(LiveSession& live) {
  // One worker at a time.
  if (live.worker) return fail_with(kAlreadyRecording);
  // Draining first, while the phase is still Armed, puts samples already received into the
  // pre-roll ring before it is handed over.
  if (auto r = drain_capture_events(live); !r) return worker_start_failed(live, r.error());
  if (!live.plan) return worker_start_failed(live, kNotReadyToRecord);
  CapturePlan plan = std::move(*live.plan);
  live.plan.reset();
  std::string capture_id = new_capture_id();
  // The ring is set by prepare_dictation; without it the start is refused with notice kind 1.
  if (!live.session.pre_roll) return worker_start_failed(live, dictation_notice_text(1));
  std::vector<int16_t> pre_roll = std::move(*live.session.pre_roll);
  live.session.pre_roll.reset();
  live.session.capture_id = capture_id;
  live.session.capture_mode = live.ring_mode;
  // Starting and Listening are set in one call, with no publish between them.
  live.session.phase = SessionPhase{SessionPhase::Kind::Starting};

  // The pre-roll counts as recorded audio and moves the start time back by its length. Example: a
  // ring holding 350 ms of samples at kSampleRate gives pre_roll_ms 350, so a start at monotonic
  // 10000 records 9650. Below 350, recording_started_at keeps now but started_at_monotonic_ms
  // becomes 0.
  live.session.sample_count = pre_roll.size();
  uint64_t pre_roll_ms = pre_roll.size() * 1000 / kSampleRate;
  uint64_t now = now_ms(live);
  live.session.recording_started_at = now >= pre_roll_ms ? now - pre_roll_ms : now;
  live.session.recording_stopped_at.reset();
  live.session.started_at_monotonic_ms = now >= pre_roll_ms ? now - pre_roll_ms : 0;
  live.session.indicator_throttle_at.reset();
  live.session.phase = SessionPhase{SessionPhase::Kind::Listening};
  live.indicator.capture_mode = live.session.capture_mode;

  if (!live.session.indicator_display) return worker_start_failed(live, dictation_notice_text(1));
  // A panel that will not show the Listening state fails the start with notice kind 0.
  if (!show_indicator(live.indicator, build_indicator_snapshot(live.session, IndicatorState::Listening, now)))
    return worker_start_failed(live, dictation_notice_text(0));

  auto [in_tx, in_rx] = bounded_channel<CaptureInput>(kCaptureInputCapacity);
  auto [ev_tx, ev_rx] = bounded_channel<CaptureEvent>(kCaptureEventCapacity);
  auto [rep_tx, rep_rx] = oneshot_channel<CaptureStartReport>();
  CaptureHandle shared;
  // These flags are read before the plan moves into the job; the worker handle keeps them for
  // hand_over.
  bool copy = plan.copy_final_text_to_clipboard, paste = plan.paste_at_cursor, composer = plan.starter == 1;
  // The job sits in a shared_ptr so the thread lambda stays copyable; the worker moves it out when
  // it runs.
  auto job = std::make_shared<CaptureJob>(CaptureJob{std::move(plan), capture_id, std::move(pre_roll), shared,
                                                     std::move(in_rx), std::move(rep_tx), std::move(ev_tx),
                                                     live.capture_services});
  // A worker that cannot make the recording's files drops its report sender:
  // the pass reads that as a failed start.
  if (!live.threads.start("tov-voice-capture", [job] { run_capture_worker(std::move(*job)); }))
    return worker_start_failed(live, kNotReadyToRecord);
  live.worker = CaptureWorkerHandle{std::move(in_tx), std::move(ev_rx), std::move(rep_rx), shared, copy, paste, composer};
  return {};
}

Answer<void> drain_capture_events(LiveSession& live) {
  // Without a sample receiver there is nothing to drain.
  if (!live.samples) return {};
  // The exchange runs before the worker test, so an overflow while Armed is cleared and ignored;
  // with a worker it ends the capture with kCouldNotKeepUp.
  if (live.overflow && live.overflow->exchange(false) && live.worker) {
    trace_capture("aborted: {}", kCouldNotKeepUp);
    return fail_with(kCouldNotKeepUp);
  }
  using K = SessionPhase::Kind;
  while (true) {
    auto batch = live.samples->try_recv();
    if (!batch) break;
    auto kind = live.session.phase.kind;
    if (kind == K::Armed || kind == K::Listening) {
      // The count saturates instead of wrapping and is capped at kCaptureLimitSamples; the level
      // is taken from this batch alone.
      uint64_t sum = live.session.sample_count + batch->size();
      if (sum < live.session.sample_count) sum = UINT64_MAX;
      live.session.sample_count = std::min<uint64_t>(sum, kCaptureLimitSamples);
      live.session.level = batch->empty() ? 0 : batch_level(*batch);
    }
    if (kind == K::Armed) {
      // Armed without a ring fails with notice kind 1.
      if (!live.session.pre_roll) return fail_kind(1);
      append_to_ring(*live.session.pre_roll, *batch);
    }
    if (kind == K::Listening &&
        publish_indicator_throttled(live.session, live.indicator, IndicatorState::Listening) != SessionStatus::Done)
      return fail_kind(0);
    // With no worker the batch is only counted and kept in the ring, then dropped.
    if (!live.worker) continue;
    // try_send gives a truthy result when the batch could not be queued, the same sense
    // stop_recording relies on, so a full or closed worker input ends the capture.
    if (live.worker->inputs.try_send(std::move(*batch))) {
      stop_capture(live.worker->shared, CaptureState::InterruptRequested);
      trace_capture("aborted: {}", kAudioNotSaved);
      return fail_with(kAudioNotSaved);
    }
  }
  return {};
}

Answer<void> stop_recording(LiveSession& live) {
  // Audio was lost: the capture ends here as interrupted. The drain has
  // cleared the overflow flag, so no later pass would end it, and the
  // microphone would go on recording after the stop.
  if (auto r = drain_capture_events(live); !r) {
    abort_capture(live);
    return r;
  }
  if (!live.worker) return fail_with(kNotRecording);
  // The stop cue plays once per session and only while the microphone was still active.
  if (live.microphone_active && !live.session.stop_cue_played) {
    live.session.stop_cue_played = true;
    play_cue(live, kCueTick);
  }
  stop_microphone(live);
  using K = SessionPhase::Kind;
  // After-recording mode moves to Transcribing, while-speaking mode to Finishing; either needs a
  // capture id and the Listening phase.
  bool after = live.session.capture_mode == CaptureMode::AfterRecording;
  if (!live.session.capture_id ||
      transition_session(live.session, {K::Listening}, SessionPhase{after ? K::Transcribing : K::Finishing}) !=
          SessionStatus::Done)
    return fail_kind(1);
  if (!publish(live, after ? IndicatorState::Transcribing : IndicatorState::Finishing)) return fail_kind(0);
  // On success the sample receiver is dropped and the worker's later events finish the session;
  // when CaptureStop cannot be queued, the session is interrupted with kCouldNotStop.
  if (!live.worker->inputs.try_send(CaptureStop{})) {
    live.samples.reset();
    return {};
  }
  stop_capture(live.worker->shared, CaptureState::InterruptRequested);
  interrupt_session(live);
  return fail_with(kCouldNotStop);
}

Answer<void> cancel_recording(LiveSession& live) {
  // NotAllowed maps to notice kind 1 and a failed publish to kind 0.
  auto status = cancel_session(live);
  if (status == SessionStatus::NotAllowed) return fail_kind(1);
  if (status == SessionStatus::PublishFailed) return fail_kind(0);
  live.samples.reset();
  live.plan.reset();
  // The shared state is set before the message, so a cancel reaches the worker even if the message
  // is not queued.
  if (live.worker) {
    stop_capture(live.worker->shared, CaptureState::CancelRequested);
    queue(*live.worker, CaptureCancel{});
  }
  return {};
}

// The worker handle is kept, so the worker's own Finished event can still arrive and settle the
// session.
void abort_capture(LiveSession& live) {
  interrupt_session(live);
  if (live.worker) {
    stop_capture(live.worker->shared, CaptureState::InterruptRequested);
    queue(*live.worker, CaptureInterrupt{});
  }
  live.samples.reset();
  live.plan.reset();
}

// ---- key gestures ----------------------------------------------------------------

namespace {
// A binding without a chord never matches.
bool matches(const ShortcutBinding& binding, const ShortcutChord& chord) {
  return binding.chord && *binding.chord == chord;
}
}  // namespace

// Escape does nothing while a shortcut is being captured. Otherwise it clears the key state and
// toggle latch, and only with a session in progress also forgets a held chord and returns Cancel.
std::vector<SessionAction> take_capture_end(ShortcutState& s, bool session_active) {
  if (s.capture_in_progress) return {};
  s.key_state = 0;
  s.toggle_latch = false;
  if (!session_active) return {};
  s.held_chord.reset();
  return {SessionAction::Cancel};
}

// Turns one key event into at most one action. Push-to-talk is checked before toggle, so a chord
// bound to both acts as push-to-talk. Auto-repeat presses, marked already_held, are ignored.
// Example: a first toggle press gives ToggleOn, a second ToggleOff.
std::optional<SessionAction> session_action_for_key(ShortcutState& s, const SessionKey& key, bool session_active) {
  if (key.kind == SessionKey::Kind::Down) {
    if (key.escape) {
      auto actions = take_capture_end(s, session_active);
      if (actions.empty()) return std::nullopt;
      return actions.front();
    }
    if (!key.chord) {
      // A plain key matching nothing, pressed with no session in progress, clears the latch so the
      // next toggle press starts again.
      if (key.modifier_only || s.capture_in_progress) return std::nullopt;
      if (!session_active) s.toggle_latch = false;
      return std::nullopt;
    }
    if (s.capture_in_progress) return std::nullopt;
    if (matches(s.push_to_talk, *key.chord)) {
      if (key.already_held) return std::nullopt;
      // The chord text is kept so only the release of the same chord stops push-to-talk.
      s.held_chord = chord_text(*key.chord);
      return SessionAction::StartPushToTalk;
    }
    if (matches(s.toggle_dictation, *key.chord)) {
      if (key.already_held) return std::nullopt;
      s.toggle_latch = !s.toggle_latch;
      return s.toggle_latch ? SessionAction::ToggleOn : SessionAction::ToggleOff;
    }
    return std::nullopt;
  }
  // Key-ups of any other chord are ignored.
  if (key.kind == SessionKey::Kind::Up && key.chord && s.held_chord && *s.held_chord == chord_text(*key.chord)) {
    s.held_chord.reset();
    return SessionAction::StopPushToTalk;
  }
  return std::nullopt;
}

// ---- one pass ----------------------------------------------------------------------

namespace {

// The notice is posted before the abort, so the abort's own publishing follows it.
void microphone_failure(LiveSession& live) {
  auto text = dictation_notice_text(0);
  trace_capture("aborted: {}", text);
  post_dictation_notice(text);
  abort_capture(live);
}

// kKeyboardLost is posted once until a pass sees the keyboard working again. A capture whose
// worker runs or whose delivery is pending is left to finish.
void keyboard_notice(LiveSession& live) {
  if (!live.keyboard_notice_shown) {
    live.keyboard_notice_shown = true;
    post_dictation_notice(kKeyboardLost);
  }
  if (!live.worker && !live.delivery.pending) abort_capture(live);
}

bool is_start(SessionAction a) { return a == SessionAction::StartPushToTalk || a == SessionAction::ToggleOn; }

void run_actions(LiveSession& live, const SessionPass& pass, const std::vector<SessionAction>& actions) {
  for (SessionAction action : actions) {
    // A start while a worker runs or a delivery is busy drops this and every later action in the
    // list.
    if (is_start(action) && (live.worker || live.delivery.busy())) return;
    Answer<void> r;
    switch (action) {
      case SessionAction::StartPushToTalk:
      case SessionAction::ToggleOn:
        r = start_from_shortcut(live, pass.home_root, pass.payload_base_url.value_or(""), *pass.settings,
                                pass.vocabulary_page);
        break;
      case SessionAction::StopPushToTalk:
      case SessionAction::ToggleOff: r = stop_recording(live); break;
      case SessionAction::Cancel: r = cancel_recording(live); break;
    }
    if (r) continue;
    // A start that failed with nothing running leaves no trace: plan, samples, gesture, microphone
    // and session are cleared and the panel hides at once.
    if (is_start(action)) {
      if (!live.worker && !live.delivery.busy()) {
        live.samples.reset();
        live.plan.reset();
        end_capture_and_gesture(live);
        stop_microphone(live);
        spawn_delayed_window_message(live.indicator, 0);
        reset_live_session(live);
      }
    } else {
      abort_capture(live);
    }
    // The first failing action posts its sentence and ends the list.
    post_dictation_notice(r.error());
    return;
  }
}

void take_start_report(LiveSession& live) {
  auto& w = *live.worker;
  if (!w.report) return;
  auto report = w.report->try_recv();
  // An empty channel means no report yet; any other result, including a dropped sender, is taken
  // and the report slot closed.
  if (!report && report.error() == RecvError::Empty) return;
  w.report.reset();
  if (report && *report == CaptureStartReport::Started) {
    trace_capture("opened: the recording's document exists");
    if (live.microphone_active && !live.session.start_cue_played) {
      live.session.start_cue_played = true;
      play_cue(live, kCueStart);
    }
    // A report that comes after the session already ended must not wipe the
    // notice that says why it ended.
    if (live.session.phase.kind != SessionPhase::Kind::Finished) clear_dictation_notice();
    return;
  }
  // Anything but Started means the recording's files could not be made: the worker is dropped and
  // the session fails with kHistoryCouldNotStart.
  live.worker.reset();
  live.samples.reset();
  live.plan.reset();
  trace_capture("aborted: {}", kHistoryCouldNotStart);
  post_dictation_notice(kHistoryCouldNotStart);
  fail_session(live);
}

// Tentative lines are replaced by each event; non-empty commits are appended and at most
// kTranscriptLineLimit lines are kept, the oldest going first.
void streaming_text(LiveSession& live, const capture_event::StreamingText& e) {
  auto& lines = live.session.transcript;
  std::erase_if(lines, [](const TranscriptLine& l) { return !l.committed; });
  for (const auto& c : e.commits)
    if (!c.empty()) lines.push_back({c, true});
  if (e.tentative && !e.tentative->empty()) lines.push_back({*e.tentative, false});
  if (lines.size() > kTranscriptLineLimit)
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() - kTranscriptLineLimit));
  auto state = indicator_state_for_phase(live.session.phase);
  if (state != IndicatorState::None) (void)publish_indicator_throttled(live.session, live.indicator, state);
}

// Handles any worker event that handle_event does not name; Interrupted is published again only
// when the phase is exactly Finished as Interrupted with a capture failure.
void ended_without_document(LiveSession& live) {
  trace_capture("aborted: {}", kRecordingNotSaved);
  post_dictation_notice(kRecordingNotSaved);
  stop_microphone(live);
  interrupt_session(live);
  if (live.session.phase == SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture))
    (void)publish(live, IndicatorState::Interrupted);
  hide_later_and_reset(live);
  live.worker.reset();
  live.samples.reset();
  live.plan.reset();
}

// The worker handle is taken out first, so on every path below the session no longer has a worker.
// The text then goes either to the composer page or to the frozen application target.
void hand_over(LiveSession& live, const SessionPass& pass, capture_event::Transcribed& e) {
  if (!live.worker) return;
  CaptureWorkerHandle handle = std::move(*live.worker);
  live.worker.reset();
  using K = SessionPhase::Kind;
  auto done = [&] { live.samples.reset(); };
  // A text that cannot be handed over ends the session as interrupted; its
  // panel goes 2 s later so that the next start is not held back.
  auto refuse = [&] {
    abort_capture(live);
    if (live.session.phase.kind == K::Finished) hide_later_and_reset(live);
    done();
  };
  if (transition_session(live.session, {K::Transcribing, K::Finishing}, SessionPhase{K::Delivering}) !=
      SessionStatus::Done) {
    return refuse();
  }
  CaptureRecordRef record{e.capture.identity.id, e.capture.document};
  bool delivering = live.session.phase.kind == K::Delivering;
  // A composer handover needs the session marked composer, an optional pasteboard copy that
  // succeeds, and an emitted composer-pending event; the page then completes the delivery through
  // await_composer_delivery.
  if (handle.composer) {
    if (!delivering || !live.session.composer || !*live.session.composer) {
      return refuse();
    }
    if (handle.copy && !(live.desk.write_pasteboard_text && live.desk.write_pasteboard_text(e.final_text))) {
      return refuse();
    }
    std::string session_id = current_session_id(live.indicator);
    Json body{{"type", "composer-pending"},
              {"sessionId", session_id},
              {"finalText", e.final_text},
              {"deliveryTarget", kComposerTarget}};
    if (!pass.emit || !pass.emit(body)) {
      return refuse();
    }
    live.session.delivery_pending = true;
    auto ctx = delivery_context(live);
    await_composer_delivery(ctx, std::move(session_id), std::move(record));
    return done();
  }
  // An application handover needs a non-composer session, a change-count reader and the deliver
  // hook; the result and whether accessibility was denied go to finish_application_delivery.
  bool has_reader = live.desk.has_change_count_reader && live.desk.has_change_count_reader();
  if (!delivering || (live.session.composer && *live.session.composer) || !has_reader || !live.desk.deliver_final_text) {
    return refuse();
  }
  DeliveryResult result = live.desk.deliver_final_text(e.final_text, handle.copy, handle.paste);
  bool denied = live.desk.accessibility_denied && live.desk.accessibility_denied();
  auto ctx = delivery_context(live);
  finish_application_delivery(ctx, record, result, handle.paste, denied);
  done();
}

// Settles the session from the worker's final event. A session already Finished keeps its phase
// when it matches, or gives up an interrupted-capture ending for the worker's when
// delivery_result_allowed permits; it publishes only in those two cases.
void finished(LiveSession& live, const capture_event::Finished& e) {
  if (e.message) set_dictation_notice(*e.message, true);
  stop_microphone(live);
  using K = SessionPhase::Kind;
  auto& s = live.session;
  if (s.phase.kind == K::Finished) {
    SessionPhase event = SessionPhase::finished(e.outcome, e.kind);
    bool same = s.phase == event;
    bool replace = !same && s.phase == SessionPhase::finished(CaptureOutcome::Interrupted, FailureKind::Capture) &&
                   delivery_result_allowed(e.outcome, e.kind);
    if (replace) s.phase = event;
    if (same || replace) (void)publish_outcome(live);
    hide_later_and_reset(live);
  } else {
    SessionStatus last = SessionStatus::NotAllowed;
    // Otherwise the phase is walked forward: a cancel from any active phase, an interrupt also
    // from Delivering, and any other outcome through Transcribing or Finishing and Delivering to
    // settle_session_outcome.
    if (e.outcome == CaptureOutcome::Cancelled) {
      last = transition_session(s, {K::Starting, K::Listening, K::Transcribing, K::Finishing},
                                SessionPhase::finished(CaptureOutcome::Cancelled, FailureKind::None));
    } else if (e.outcome == CaptureOutcome::Interrupted) {
      last = transition_session(s, {K::Starting, K::Listening, K::Transcribing, K::Finishing, K::Delivering},
                                SessionPhase::finished(CaptureOutcome::Interrupted,
                                                       e.kind == FailureKind::None ? FailureKind::None
                                                                                   : FailureKind::Capture));
    } else {
      last = SessionStatus::Done;
      if (s.phase.kind == K::Listening) {
        bool after = s.capture_mode == CaptureMode::AfterRecording;
        last = s.capture_id ? transition_session(s, {K::Listening}, SessionPhase{after ? K::Transcribing : K::Finishing})
                            : SessionStatus::NotAllowed;
      }
      if (last == SessionStatus::Done)
        last = transition_session(s, {K::Transcribing, K::Finishing}, SessionPhase{K::Delivering});
      if (last == SessionStatus::Done) last = settle_session_outcome(s, e.outcome, e.kind);
    }
    // The outcome is published and hidden only when the walk ended in Finished.
    if (last == SessionStatus::Done && s.phase.kind == K::Finished) {
      (void)publish_outcome(live);
      hide_later_and_reset(live);
    }
  }
  // The worker and samples go in every case; the final event ends the capture.
  live.worker.reset();
  live.samples.reset();
}

void handle_event(LiveSession& live, const SessionPass& pass, CaptureEvent& event) {
  if (auto* e = std::get_if<capture_event::StreamingText>(&event)) return streaming_text(live, *e);
  // Reaching the sample limit stops the recording as a stop key would; its error is ignored.
  if (std::holds_alternative<capture_event::LimitReached>(event)) {
    (void)stop_recording(live);
    return;
  }
  if (auto* e = std::get_if<capture_event::Transcribed>(&event)) return hand_over(live, pass, *e);
  if (auto* e = std::get_if<capture_event::Finished>(&event)) return finished(live, *e);
  ended_without_document(live);
}

}  // namespace

// One pass over the session, in a fixed order: samples, guidance, keyboard, microphone, panel
// refresh, key actions, the worker's report and events, then delivery upkeep. A failure in the
// first part skips the rest of it but not the worker part, so the worker's answer to the interrupt
// is still read.
void process_session_events(LiveSession& live, const SessionPass& pass) {
  using K = SessionPhase::Kind;
  if (pass.settings) remember_sounds(live, *pass.settings);
  bool skip_to_worker = false;
  if (auto r = drain_capture_events(live); !r) {
    abort_capture(live);
    skip_to_worker = true;
  }
  if (!skip_to_worker) {
    if (live.desk.step_permission_guidance) live.desk.step_permission_guidance(pass.now_ms);
    // The listener is started, or retried, on every pass; a listener that is running but lost
    // counts as failed.
    auto listener = live.desk.start_keyboard_listener ? live.desk.start_keyboard_listener() : SessionDesk::Listener::Failed;
    bool lost = listener == SessionDesk::Listener::Listening && live.desk.keyboard_lost && live.desk.keyboard_lost();
    if (listener == SessionDesk::Listener::Failed || lost) {
      keyboard_notice(live);
      skip_to_worker = true;
    }
    if (!skip_to_worker && live.microphone) {
      // Only a status actually received, and other than Running, ends the capture; an empty
      // channel is fine.
      auto status = live.microphone->status.try_recv();
      if (status && *status != MicrophoneStatus::Running) {
        microphone_failure(live);
        skip_to_worker = true;
      }
    }
    auto kind = live.session.phase.kind;
    // Active phases are republished, throttled, so the panel keeps up; a panel that refuses is
    // treated as a microphone failure.
    if (!skip_to_worker && kind != K::Idle && kind != K::Armed && kind != K::Finished) {
      auto state = indicator_state_for_phase(live.session.phase);
      if (state != IndicatorState::None &&
          publish_indicator_throttled(live.session, live.indicator, state) != SessionStatus::Done) {
        microphone_failure(live);
        skip_to_worker = true;
      }
    }
    if (!skip_to_worker) {
      // Anything past Armed counts as in progress for Escape and toggle handling.
      bool in_progress = live.session.phase.kind != K::Idle && live.session.phase.kind != K::Armed;
      if (!pass.shortcut_capture_pending) {
        std::vector<SessionAction> actions;
        // Keys are taken only while listening; a pending shortcut capture leaves them in the
        // listener for the capture.
        if (listener == SessionDesk::Listener::Listening && pass.take_keys) {
          for (const auto& key : pass.take_keys()) {
            auto action = session_action_for_key(live.shortcuts, key, in_progress);
            if (!action) continue;
            // The binding-match counter counts every action but Cancel.
            if (*action != SessionAction::Cancel)
              raise_diagnostic_count(keyboard_listening_diagnostics().binding_match_count);
            actions.push_back(*action);
          }
        }
        live.keyboard_notice_shown = false;
        run_actions(live, pass, actions);
      } else {
        live.keyboard_notice_shown = false;
      }
    }
  }
  // take_start_report may drop the worker, hence the second check.
  if (live.worker) take_start_report(live);
  if (live.worker) {
    // Events are collected before any is handled, because hand_over and finished reset
    // live.worker.
    std::vector<CaptureEvent> events;
    while (true) {
      auto e = live.worker->events.try_recv();
      if (!e) break;
      events.push_back(std::move(*e));
    }
    for (auto& e : events) handle_event(live, pass, e);
  }
  auto ctx = delivery_context(live);
  // Delivery expiry and save retries run on every pass, even one that failed early.
  expire_pending_delivery(ctx);
  retry_delivery_save(ctx);
  // The frozen target and the change-count reader belong to a session; once
  // the session is over they go.
  if (live.session.phase.kind == K::Idle) {
    // Once the session is idle, any frozen target or change-count reader it left is given back.
    release_target(live);
    drop_reader(live);
  }
}

}  // namespace tov::voice
