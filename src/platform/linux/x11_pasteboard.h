#pragma once
// The clipboard on X11: the CLIPBOARD selection on an own Xlib connection,
// served by an own thread (TARGETS, TIMESTAMP, UTF8_STRING, STRING,
// text/plain;charset=utf-8, and whatever earlier copies offered). The change
// count counts XFixes owner-change notices, so changes made by anyone count.
//
// Limits: offered data is sent in one piece, so an offer larger than the
// server's largest request is refused to the reader rather than sent in
// increments; data offered to us in increments (INCR) is read. Data in 16- or
// 32-bit formats is not copied. What we offer goes away when this connection
// closes.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/pasteboard.h"

namespace tov::platform {

struct PasteboardError {
  std::string message;
};

struct X11PasteboardOptions {
  std::optional<std::string> display;  // the DISPLAY variable when unset
  // Bound on each wait for another client (one conversion, one chunk).
  std::chrono::milliseconds wait{1000};
  // Bound on copying everything another client offers.
  std::chrono::milliseconds copy_budget{3000};
};

// Starts the serving thread; counting starts at 0 from here on.
std::expected<std::unique_ptr<Pasteboard>, PasteboardError> make_x11_pasteboard(X11PasteboardOptions options = {});

}  // namespace tov::platform
