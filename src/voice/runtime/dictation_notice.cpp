/*
 * Keeps one optional notice text and one hook per thread. Setting a notice passes the text to the
 * hook before storing it, posting sets an error notice, and clearing drops the text without
 * calling the hook. dictation_notice_text maps a code to a fixed sentence.
 */
#include "voice/runtime/dictation_notice.h"

namespace tov::voice {
namespace {
thread_local DictationNoticeHook t_hook;
thread_local std::optional<std::string> t_current;
}  // namespace

void set_dictation_notice_hook(DictationNoticeHook hook) { t_hook = std::move(hook); }

void set_dictation_notice(std::string text, bool is_notice) {
  // The hook gets the text before it is moved into the slot.
  if (t_hook) t_hook(text, is_notice);
  t_current = std::move(text);
}

void post_dictation_notice(std::string_view text) { set_dictation_notice(std::string(text), false); }

void clear_dictation_notice() { t_current.reset(); }

std::optional<std::string> current_dictation_notice() { return t_current; }

std::string_view dictation_notice_text(uint8_t code) {
  switch (code) {
    case 0: return "The microphone or dictation window could not be opened. Check your microphone, then try again.";
    case 1: return "Voice is not ready for that action.";
    case 2:
      return "Set up what Voice is missing (a microphone, or an X11 display for the shortcut), then press your "
             "dictation shortcut again.";
    case 3: return "Click an editable text field, then press your dictation shortcut again.";
    default:
      return "The dictation shortcut stopped receiving keyboard events. Reopen the app, then press the shortcut "
             "again.";
  }
}

}  // namespace tov::voice
