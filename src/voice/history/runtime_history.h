#pragma once
// The history requests the Voice runtime answers, as plain functions of the
// home root and their arguments. Each answers a VoiceReply: a JSON value, or
// the sentence shown to the user (storage errors never reach the page).
//
//   list_history(home)                               tovalmere.voice.history.list       array, newest first
//   open_history_page(ready_file, navigate_main)     tovalmere.voice.history.open       null
//   copy_capture_text(write_text, home, id, kind)    tovalmere.voice.history.copy       null
//   delete_capture(home, id, emit_history_changed)   tovalmere.voice.history.delete     null
//   issue_audio_url(home, id)                        tovalmere.voice.history.audio-url  URL text, or null
//
// and what they are made of: read_history_record, build_history_items,
// parse_history_id, contains_unsafe_id_byte. All of them run on the main thread; only the delete takes
// the history lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "voice/history/history_catalog_validation.h"
#include "voice/history/history_retry_validation.h"
#include "voice/history/voice_audio_scheme.h"
#include "voice/history/voice_reply.h"

namespace tov::voice {

namespace fs = std::filesystem;

// A capture record with the summaries of its retry attempts.
struct HistoryItem {
  CaptureRecord record;
  std::vector<RetryAttempt> attempts;  // transcript texts are not answered
};

// The id rule on a text it takes over; a refused text is InvalidAttemptId.
RetryResult<std::string> parse_history_id(std::string text);
// True when a byte is not an ASCII letter, digit, "-" or "_" (the empty text
// has none; ids also need 1 to 128 bytes).
bool contains_unsafe_id_byte(std::string_view text);

// The finished capture with that id ("That recording is unavailable.",
// "Voice history could not be read.").
std::expected<CaptureRecord, std::string> read_history_record(const fs::path& home_root, std::string_view id);

// Documents whose retry attempts do not parse are left out, like any other
// invalid document; an I/O failure fails the whole list.
std::expected<std::vector<HistoryItem>, std::string> build_history_items(std::vector<CaptureRecord> records,
                                                                         const fs::path& history);
Json history_item_json(const HistoryItem& item);
// An attempt's started and finished values (null while open); no transcripts.
Json attempt_summary(const RetryAttempt& attempt);

VoiceReply list_history(const fs::path& home_root);

enum class PageNavigation { Navigated, NoMainWindow, Failed };
// Navigates the window labelled "main" to the address it is given.
using MainWindowNavigator = std::function<PageNavigation(const std::string& url)>;
VoiceReply open_history_page(const fs::path& ready_file, const MainWindowNavigator& navigate_main);

// Writes the text to the pasteboard, keeping nothing for a later restore;
// false when the write was refused.
using PasteboardWriter = std::function<bool(const std::string& text)>;
VoiceReply copy_capture_text(const PasteboardWriter& write_text, const fs::path& home_root, std::string_view id,
                             std::string_view kind);

// Emits {"type": "history-changed"} on tovalmere-voice-event to every window;
// false when that failed.
using HistoryChangedEmitter = std::function<bool()>;
VoiceReply delete_capture(const fs::path& home_root, std::string_view id, const HistoryChangedEmitter& emit);

inline constexpr std::string_view kRandomSource = "/dev/urandom";
VoiceReply issue_audio_url(const fs::path& home_root, std::string_view id, AudioTokenTable& table = audio_token_table(),
                           const fs::path& random_source = fs::path(kRandomSource));

}  // namespace tov::voice
