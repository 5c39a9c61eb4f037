#pragma once
// The key poster on X11: the paste chord (Control+V) through XTest on the
// poster's own X connection, with the key codes of the current keymap.
#include <memory>
#include <optional>
#include <string>

#include "platform/key_poster.h"
#include "platform/linux/own_key_ledger.h"

namespace tov::platform {

struct XTestKeyPosterOptions {
  std::optional<std::string> display{};  // the DISPLAY variable when unset
  // Shared with the key tap of this process, which then ignores these keystrokes.
  std::shared_ptr<OwnKeyLedger> ledger = nullptr;
};

// Connects on first use; a later post tries again when that failed.
std::unique_ptr<KeyPoster> make_xtest_key_poster(XTestKeyPosterOptions options = {});

}  // namespace tov::platform
