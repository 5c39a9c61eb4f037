#pragma once
// Transcription through the payload server: one blocking call that posts the
// capture's WAV file as a hand-written HTTP/1.1 multipart request on the
// loopback and parses the reply strictly. A cancel flag is looked at around
// every wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tov::voice {

enum class RemoteFailure : uint8_t {
  InvalidRequest = 0,
  WavUnusable = 1,
  Unavailable = 2,
  TimedOut = 3,
  ServerError = 4,
  InvalidResponse = 7,
  Cancelled = 8,
  EmptyTranscript = 9,
};

struct RemoteRequest {
  std::string_view base_url;
  std::string_view provider;
  std::string_view model;
  std::string_view language;
  std::filesystem::path wav_path;
};

// Time limits and the clock; tests shorten them.
struct RemoteLimits {
  uint64_t connect_ms = 5000;
  uint64_t upload_ms = 15000;
  uint64_t reply_ms = 45000;
  uint64_t socket_timeout_ms = 100;
  std::function<uint64_t()> monotonic_ms;  // empty: the process's monotonic clock
};

inline constexpr std::string_view kFormBoundary = "tovalmere-voice-20260828";
inline constexpr uint64_t kMinWavBytes = 45;
inline constexpr uint64_t kMaxWavBytes = 26214400;
inline constexpr size_t kMaxReplyBytes = 1032768;
inline constexpr size_t kMaxBodyBytes = 1000000;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

std::expected<std::string, RemoteFailure> transcribe_remotely(const RemoteRequest& request, const CancelFlag& cancel,
                                                             const RemoteLimits& limits = {});

std::expected<uint16_t, RemoteFailure> check_remote_request(const RemoteRequest& request);
bool is_identifier_field(std::string_view text, size_t max_len, std::string_view extra);
bool is_language_tag(std::string_view text);
std::optional<uint16_t> parse_payload_base_url(std::string_view text);
std::string encode_form_fields(const RemoteRequest& request);
std::expected<std::string, RemoteFailure> parse_transcribe_response(std::string_view reply);
std::expected<std::string, RemoteFailure> decode_chunked_body(std::string_view bytes);
std::optional<size_t> find_subslice(std::string_view bytes, std::string_view pattern);
bool is_http_token_byte(unsigned char byte);

}  // namespace tov::voice
