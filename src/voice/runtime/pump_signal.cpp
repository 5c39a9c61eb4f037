#include "voice/runtime/pump_signal.h"

namespace tov::voice {

void PumpSignal::ring() { rung_.store(true); }

void PumpSignal::pass_begins() { rung_.store(false); }

void PumpSignal::rest(PumpRest rest, std::filesystem::path watched, FileIdentity identity) {
  std::lock_guard l(mu_);
  resting_ = true;
  rest_ = std::move(rest);
  watched_ = std::move(watched);
  identity_ = identity;
}

void PumpSignal::rest(PumpRest rest) {
  std::lock_guard l(mu_);
  resting_ = true;
  rest_ = std::move(rest);
  watched_.reset();
}

void PumpSignal::stay_awake() {
  std::lock_guard l(mu_);
  resting_ = false;
  rest_ = PumpRest{};
  watched_.reset();
}

bool PumpSignal::wanted(uint64_t now_ms) {
  if (rung_.exchange(false)) return true;
  std::lock_guard l(mu_);
  if (!resting_ || now_ms >= rest_.wake_at_ms) return true;
  if (rest_.changed && rest_.changed()) return true;
  if (watched_ && file_identity(*watched_) != identity_) return true;
  return false;
}

bool PumpSignal::resting() {
  std::lock_guard l(mu_);
  return resting_;
}

}  // namespace tov::voice
