#pragma once
// The JSON Voice reads from page requests and writes back: payload field
// readers with their user messages, the settings and vocabulary replies, the
// settings patch, and the settings-changed, dictation-notice and
// shortcut-refused event bodies. `Json` objects keep their keys in byte order,
// so every body is written, and every received object walked, in that order.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "voice/pages/settings_store.h"
#include "voice/pages/shortcut_binding.h"
#include "voice/pages/vocabulary_store.h"

namespace tov::voice {

inline constexpr const char* kVoiceEventName = "tovalmere-voice-event";

// A value, or the sentence a page is answered with.
template <class T>
using Answer = std::expected<T, std::string>;

enum class PermissionKind : uint8_t { Microphone = 0, InputMonitoring = 1, Accessibility = 2 };

// Hands one body to the pages on kVoiceEventName; false when it could not be sent.
using VoiceEventSink = std::function<bool(const Json& body)>;

// A non-empty JSON string, used as sent.
Answer<std::string_view> string_from_json(const Json& value);
Answer<std::string_view> string_field_from_payload(const Json& payload, std::string_view field);
// Nothing when absent; a present value must be a non-empty string.
Answer<std::optional<std::string>> optional_string_field(const Json& payload, std::string_view field);
Answer<std::string_view> expected_revision_from_payload(const Json& payload);
Answer<PermissionKind> permission_kind_from_payload(const Json& payload);
Answer<ShortcutAction> shortcut_action_from_str(std::string_view text);
// `value` is null when the key is absent.
Answer<const Json*> invalid_shortcuts_error(const Json* value);
Answer<bool> paste_at_cursor_error(const Json* value);

Json shortcut_binding_json(const ShortcutBinding& binding);
Json settings_json(RevisedSettings settings);
// Applies a partial settings object onto a copy of `current`.
Answer<VoiceSettings> settings_from_json(const VoiceSettings& current, const Json& patch);

Json vocabulary_json(const VocabularyDocument& document);
Answer<VocabularyRow> vocabulary_entry_from_json(const Json& value);
Answer<std::vector<VocabularyRow>> vocabulary_entries_from_payload(const Json& payload);

Json dictation_notice_json(std::string_view message, bool is_notice);
Json history_changed_json();

Answer<void> emit_settings_changed(const VoiceEventSink& emit, const RevisedSettings& settings);
Answer<void> emit_shortcut_refused(const VoiceEventSink& emit, ShortcutAction action,
                                   const ShortcutConflict& conflict);

}  // namespace tov::voice
