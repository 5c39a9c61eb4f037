#pragma once
// Past recordings reach the pages only through short-lived tokens of the
// tovalmere-voice scheme: a token names one capture WAV for five minutes.
// Serving a request is a pure function of the webview label, method, path
// and range header (plus the token table and the file).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tov::voice {

inline constexpr uint64_t kAudioTokenLifetimeMs = 300'000;

class AudioTokenTable {
 public:
  // `clock` gives monotonic milliseconds; the process's clock by default.
  explicit AudioTokenTable(std::function<uint64_t()> clock = {});

  // Prunes, then maps the token to the WAV path until now + 300 s.
  void issue(const std::string& token, const std::filesystem::path& wav);
  // Prunes, then looks the token up.
  std::optional<std::filesystem::path> lookup(std::string_view token);
  size_t size();

 private:
  struct Entry {
    std::filesystem::path path;
    uint64_t expires_ms = 0;
  };
  void prune_locked(uint64_t now);

  std::function<uint64_t()> clock_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The table of this process.
AudioTokenTable& audio_token_table();

// "tovalmere-voice://localhost/<token>"
std::string audio_token_url(std::string_view token);
// Exactly 64 lower-case hexadecimal digits.
bool is_audio_token(std::string_view text);

struct VoiceAudioResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

VoiceAudioResponse status_only_response(int status);

struct VoiceAudioRequest {
  std::string_view method;
  std::string_view path;                  // the URL's path; a query is ignored
  std::optional<std::string_view> range;  // the "range" header's raw value
};

// Never fails: every refusal is a response (403, 404, 416).
VoiceAudioResponse serve_voice_audio(AudioTokenTable& table, std::string_view webview_label,
                                     const VoiceAudioRequest& request);

}  // namespace tov::voice
