#pragma once
// The check before a recording starts: can the current Voice settings produce
// a transcript? Gives the plan for the capture worker or one user message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "voice/pages/settings_store.h"
#include "voice/speech/speech_catalogue.h"

namespace tov::voice {

struct LocalRoute {
  std::string model_id;
};
struct RemoteRoute {
  std::string base_url;
  std::string provider;
  std::string model;
};

struct CapturePlan {
  std::filesystem::path home_root;
  std::string language;
  std::vector<std::pair<std::string, std::string>> vocabulary;  // (spoken, replacement), page order
  std::variant<LocalRoute, RemoteRoute> route;
  std::string started_at;
  std::string settings_language;
  std::string provider;
  std::string model;
  bool while_speaking = false;
  bool copy_final_text_to_clipboard = false;
  bool paste_at_cursor = false;
  uint8_t starter = 0;  // 1 a page's request, 0 the keyboard shortcut
};

std::expected<CapturePlan, std::string> check_capture_route(const std::filesystem::path& home_root,
                                                            std::string_view payload_base_url,
                                                            VoiceSettings settings, uint8_t starter,
                                                            const std::filesystem::path& vocabulary_path,
                                                            const CompiledCatalogue& catalogue = compiled_catalogue());

}  // namespace tov::voice
