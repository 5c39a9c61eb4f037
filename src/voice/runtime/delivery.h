#pragma once
// Typing dictated text into the field that had the keyboard focus when the
// recording started: the frozen target, the checks before the paste, the
// paste keystroke and its confirmation, and the delivery's result. Every
// step writes a line to the delivery trace. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "platform/accessibility.h"
#include "platform/indicator_panel.h"
#include "platform/key_poster.h"
#include "voice/runtime/pasteboard_session.h"
#include "voice/runtime/session_phase.h"
#include "voice/runtime/voice_services.h"

namespace tov::voice {

// The display the indicator shows on when the field's screen is not known.
inline constexpr std::string_view kMainDisplay = "main";

inline constexpr uint64_t kPasteCheckIntervalMs = 20;
inline constexpr int kPasteChecks = 15;
// How long an unconfirmed paste may still take its text from the clipboard
// before the earlier contents are offered again.
inline constexpr uint64_t kPasteSettleMs = 1000;
// Accessibility reads this slow are traced with their time.
inline constexpr uint64_t kSlowAxReadMs = 100;

struct FrozenDeliveryTarget {
  // The app-paste fallback: only the frontmost application is known.
  uint64_t app_paste_kind = 0;  // 1: set
  uint64_t app_paste_target_id = 0;
  int32_t app_paste_pid = 0;
  uint64_t next_target_id = 1;
  // The element target; a null application element means none.
  platform::AxElementRef application_element;
  platform::AxElementRef focused_element;
  platform::AxTextRange selected_range;
  uint64_t element_target_id = 0;
  std::string display{kMainDisplay};
  // The last freeze found the process not allowed to read other applications.
  bool accessibility_denied = false;
};

// What the delivery needs of the desktop.
struct DeliveryServices {
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::KeyPoster> key_poster;
  // Names the field's screen for the indicator; none: the main display.
  std::shared_ptr<platform::Screens> screens;
  int32_t own_pid = 0;
  // Another program holds the keyboard for secure input; none: never.
  std::function<bool()> secure_input;
  std::function<bool()> on_main_thread;
  // The shell's own paste action into its focused widget; false or none: nothing took it.
  std::function<bool()> paste_into_own_app;
  // Runs a task on the main thread after a delay; false when it cannot. Our
  // own window takes a paste only once the main loop runs again, so the
  // earlier clipboard contents go back from here. None: they stay away.
  std::function<bool(uint64_t delay_ms, std::function<void()> task)> run_later;
  Clocks clocks = Clocks::real();
  uint64_t paste_settle_ms = kPasteSettleMs;
};

// The desktop's services with this process's id; the own-app paste goes
// through the key poster (the window system hands it to our focused window).
DeliveryServices delivery_services(
    const VoiceServices& services, std::function<bool()> on_main_thread, Clocks clocks = Clocks::real(),
    std::function<bool(uint64_t delay_ms, std::function<void()> task)> run_later = nullptr);

struct FrozenTargetAnswer {
  uint64_t target_id = 0;  // 0: nothing was frozen
  std::string display{kMainDisplay};
};

struct DeliveryFlags {
  bool copy_final_text_to_clipboard = false;
  bool paste_at_cursor = true;
};

enum class PasteDispatch : uint8_t { Confirmed = 0, Unconfirmed = 1, NotSent = 2 };

// Restarts the delivery trace and freezes the focused field (or the frontmost application).
FrozenTargetAnswer freeze_delivery_target(FrozenDeliveryTarget& target, const DeliveryServices& services);
// Forgets the element target and the app-paste fallback; the id counter stays.
void release_delivery_target(FrozenDeliveryTarget& target);
// The same, and forgets that the last freeze was refused.
void clear_delivery_target(FrozenDeliveryTarget& target);

bool is_eligible_text_field(const platform::AxElement& element);
bool focus_still_on_target(const FrozenDeliveryTarget& target, uint64_t target_id, const DeliveryServices& services);
bool revalidate_delivery_target(const FrozenDeliveryTarget& target, uint64_t target_id,
                                const DeliveryServices& services);
PasteDispatch dispatch_paste(const FrozenDeliveryTarget& target, uint64_t target_id, const DeliveryServices& services);

// Offers the text, pastes it into the frozen target, confirms it and puts the
// clipboard as the flags say. The reader is consumed.
DeliveryResult deliver_final_text(FrozenDeliveryTarget& target, PasteboardSession& pasteboard,
                                  const DeliveryServices& services, uint64_t target_id, std::string_view final_text,
                                  DeliveryFlags flags, ChangeCountReader reader);

}  // namespace tov::voice
