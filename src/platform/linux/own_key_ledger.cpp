/*
 * Keeps a mutex-guarded queue of posted key transitions, each stamped with the current time plus
 * the expiry. take_own first drops expired notes from the front, then removes the oldest note that
 * matches.
 */
#include "platform/linux/own_key_ledger.h"

#include <utility>

namespace tov::platform {

OwnKeyLedger::OwnKeyLedger(std::function<uint64_t()> now_ms, uint64_t expiry_ms)
    : now_ms_(std::move(now_ms)), expiry_ms_(expiry_ms) {}

void OwnKeyLedger::note_posted(uint32_t x_keycode, bool press) {
  std::lock_guard l(mu_);
  notes_.push_back(Note{x_keycode, press, now_ms_() + expiry_ms_});
}

bool OwnKeyLedger::take_own(uint32_t x_keycode, bool press) {
  std::lock_guard l(mu_);
  uint64_t now = now_ms_();
  while (!notes_.empty() && notes_.front().expires_at <= now) notes_.pop_front();
  for (auto it = notes_.begin(); it != notes_.end(); ++it) {
    if (it->keycode == x_keycode && it->press == press) {
      notes_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace tov::platform
