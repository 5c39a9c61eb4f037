#include "voice/runtime/delivery.h"

#include <unistd.h>

namespace tov::voice {

DeliveryServices delivery_services(const VoiceServices& services, std::function<bool()> on_main_thread,
                                   Clocks clocks) {
  DeliveryServices d;
  d.accessibility = services.accessibility;
  d.key_poster = services.key_poster;
  d.screens = services.screens;
  d.own_pid = static_cast<int32_t>(getpid());
  d.on_main_thread = std::move(on_main_thread);
  d.clocks = std::move(clocks);
  return d;
}

FrozenTargetAnswer freeze_delivery_target(FrozenDeliveryTarget& target, const DeliveryServices&) {
  release_delivery_target(target);
  return {};
}

void release_delivery_target(FrozenDeliveryTarget& target) {
  target.application_element.reset();
  target.focused_element.reset();
  target.app_paste_kind = 0;
}

bool is_eligible_text_field(const platform::AxElement&) { return false; }
bool focus_still_on_target(const FrozenDeliveryTarget&, uint64_t, const DeliveryServices&) { return false; }
bool revalidate_delivery_target(const FrozenDeliveryTarget&, uint64_t, const DeliveryServices&) { return false; }
PasteDispatch dispatch_paste(const FrozenDeliveryTarget&, uint64_t, const DeliveryServices&) {
  return PasteDispatch::NotSent;
}

DeliveryResult deliver_final_text(FrozenDeliveryTarget&, PasteboardSession& pasteboard, const DeliveryServices&,
                                  uint64_t, std::string_view, DeliveryFlags, ChangeCountReader) {
  close_pasteboard_session(pasteboard);
  return DeliveryResult{.kind = DeliveryResult::Kind::Saved, .saved_failure = FailureKind::Insertion};
}

}  // namespace tov::voice
