#pragma once
// The one current dictation notice of the main thread, and the hook that
// pushes a new one to the pages. Main thread only: both slots are per thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tov::voice {

// Takes the text and the notice flag (true: kind "notice", false: "error").
using DictationNoticeHook = std::function<void(std::string_view text, bool is_notice)>;

// Replaces the hook of this thread (an empty one removes it).
void set_dictation_notice_hook(DictationNoticeHook hook);

// Calls the hook first, so the pages hear of it, then keeps the text.
void set_dictation_notice(std::string text, bool is_notice);
// An error notice.
void post_dictation_notice(std::string_view text);
// Forgets the current notice; the pages are not told.
void clear_dictation_notice();
std::optional<std::string> current_dictation_notice();

// The sentences of the five notice kinds; codes from 4 up share the last.
std::string_view dictation_notice_text(uint8_t code);

}  // namespace tov::voice
