/*
 * Checks whether the current Voice settings can produce a transcript and, if they can, builds the
 * CapturePlan that the capture worker follows. The local route needs a pinned speech profile that
 * reports Ready for the chosen language. Any other provider goes through a fixed series of field
 * checks for the remote route. Both routes then read the vocabulary file before the plan is filled
 * in.
 */
#include "voice/speech/capture_transcription.h"

#include "voice/history/runtime_time.h"
#include "voice/pages/vocabulary_store.h"
#include "voice/speech/remote_client.h"
#include "voice/speech/speech_profile.h"

namespace tov::voice {

std::expected<CapturePlan, std::string> check_capture_route(const std::filesystem::path& home_root,
                                                            std::string_view base_url, VoiceSettings settings,
                                                            uint8_t starter,
                                                            const std::filesystem::path& vocabulary_path,
                                                            const CompiledCatalogue& catalogue) {
  // Only the exact provider text local selects the on-device route. Every other value, including
  // an empty one, is checked as remote.
  bool local = settings.provider == "local";
  bool while_speaking = settings.mode == CaptureMode::WhileSpeaking;
  if (local) {
    const std::string install = "Install the selected speech model in Voice settings, then try again.";
    auto profile = read_pinned_speech_profile(home_root, settings.model, catalogue);
    if (!profile) return std::unexpected(install);
    std::optional<std::string> language;
    // For automatic, no language is passed to the status check.
    if (settings.language != "automatic") language = settings.language;
    if (speech_profile_status(*profile, language, catalogue) != ProfileStatus::Ready) return std::unexpected(install);
  } else {
    // The checks run in order and only the first failure's message is returned. With both an empty
    // base URL and an empty provider, the user sees the message about the provider check, not the
    // one about no provider.
    if (base_url.empty())
      return std::unexpected(std::string("Check the selected transcription provider in Voice settings, then try again."));
    if (settings.provider.empty())
      return std::unexpected(
          std::string("No transcription provider is selected. Choose one in Voice settings, then try again."));
    if (settings.model.empty())
      return std::unexpected(std::string("No speech model is selected. Choose one in Voice settings, then try again."));
    // The provider is checked against a limit of 96 with the extra characters ._:- and the model
    // against 128, where a slash is also allowed.
    if (!is_identifier_field(settings.provider, 96, "._:-"))
      return std::unexpected(std::string(
          "That transcription provider cannot be used for dictation. Choose another in Voice settings, then try again."));
    if (!is_identifier_field(settings.model, 128, "._:/-"))
      return std::unexpected(std::string(
          "That speech model cannot be used for dictation. Choose another in Voice settings, then try again."));
    if (!is_language_tag(settings.language))
      return std::unexpected(std::string(
          "That language is not one this transcription provider takes. Choose another in Voice settings, then try "
          "again."));
    if (!parse_payload_base_url(base_url))
      return std::unexpected(
          std::string("Voice could not reach this app's transcription service. Reopen the app, then try again."));
    // The remote route is refused for while-speaking capture even when every field passes.
    if (while_speaking) return std::unexpected(std::string("That transcription route cannot work while speaking."));
  }
  auto vocabulary = read_vocabulary(vocabulary_path);
  if (!vocabulary) return std::unexpected(std::string("Vocabulary could not be read."));

  CapturePlan plan;
  plan.home_root = home_root;
  plan.language = settings.language;
  // Entries are moved out of the freshly read vocabulary in page order.
  for (auto& e : vocabulary->entries) plan.vocabulary.emplace_back(std::move(e.spoken), std::move(e.replacement));
  if (local)
    plan.route = LocalRoute{settings.model};
  else
    plan.route = RemoteRoute{std::string(base_url), settings.provider, settings.model};
  // The start time is taken when the check passes.
  plan.started_at = utc_timestamp();
  plan.settings_language = settings.language;
  plan.provider = settings.provider;
  plan.model = settings.model;
  plan.while_speaking = while_speaking;
  plan.copy_final_text_to_clipboard = settings.copy_final_text_to_clipboard;
  plan.paste_at_cursor = settings.paste_at_cursor;
  plan.starter = starter;
  return plan;
}

}  // namespace tov::voice
