/*
 * Issues and resolves short-lived audio tokens, and answers tovalmere-voice requests with a
 * capture WAV or a bare status. issue and lookup both prune expired entries under the table's
 * mutex before touching the map, so a token past its expiry is never returned. serve_voice_audio
 * checks the caller, method and path, resolves the token through the table, opens the WAV, picks a
 * byte range from the range header, builds the headers, and reads the body only for GET.
 */
#include "voice/history/voice_audio_scheme.h"

#include <fcntl.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "voice/history/history_io.h"

namespace tov::voice {

AudioTokenTable::AudioTokenTable(std::function<uint64_t()> clock) : clock_(std::move(clock)) {
  // An empty function falls back to the process's monotonic clock, so clock_ is always callable by
  // issue and lookup.
  if (!clock_) clock_ = [] { return tov::monotonic_ms(); };
}

void AudioTokenTable::prune_locked(uint64_t now) {
  // An entry expires at exactly expires_ms: a token issued at 1000 with 300000 ms of life is gone
  // for any now of 301000 or more.
  std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires_ms; });
}

void AudioTokenTable::issue(const std::string& token, const std::filesystem::path& wav) {
  const uint64_t now = clock_();
  // Saturates instead of wrapping: a clock value within 300000 of UINT64_MAX gives an entry that
  // never expires, rather than one that is already expired.
  const uint64_t expires = now > UINT64_MAX - kAudioTokenLifetimeMs ? UINT64_MAX : now + kAudioTokenLifetimeMs;
  std::lock_guard<std::mutex> guard(mutex_);
  prune_locked(now);
  // Re-issuing an existing token replaces its path and restarts its five minutes.
  entries_.insert_or_assign(token, Entry{wav, expires});
}

std::optional<std::filesystem::path> AudioTokenTable::lookup(std::string_view token) {
  const uint64_t now = clock_();
  std::lock_guard<std::mutex> guard(mutex_);
  prune_locked(now);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second.path;
}

// Does not prune, so the count can include expired entries that no issue or lookup has removed
// yet.
size_t AudioTokenTable::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

AudioTokenTable& audio_token_table() {
  // A function-local static, built on first use with the default clock.
  static AudioTokenTable table;
  return table;
}

std::string audio_token_url(std::string_view token) { return format_braces("tovalmere-voice://localhost/{}", token); }

bool is_audio_token(std::string_view text) {
  // Upper-case hex digits and any length other than 64 fail, so such a path gets 404 before the
  // table is consulted.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

VoiceAudioResponse status_only_response(int status) { return VoiceAudioResponse{status, {}, {}}; }

namespace {


struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// Nothing when the range cannot be satisfied (416).
std::optional<ByteRange> choose_range(const std::optional<std::string_view>& header, uint64_t size) {
  const ByteRange whole{0, size - 1};
  // Without a header, the whole file is served: bytes 0 to size-1.
  if (!header) return whole;
  for (unsigned char c : *header)
    if ((c < 32 && c != '\t') || c >= 127) return whole;
  std::string_view value = *header;
  // Only a single range in the bytes unit is accepted; a comma-separated list or another unit gets
  // 416.
  if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) return std::nullopt;
  value.remove_prefix(6);
  size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = value.substr(0, dash), after = value.substr(dash + 1);
  if (before.empty()) {
    auto n = parse_unsigned_decimal(after);
    if (!n || *n == 0) return std::nullopt;
    // Suffix form bytes=-N means the last N bytes, capped at the file: with size 1000, bytes=-200
    // gives 800-999 and bytes=-5000 gives 0-999, while bytes=-0 is unsatisfiable.
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = parse_unsigned_decimal(before);
  // A first byte at or past the end is unsatisfiable; an open end such as bytes=100- runs to the
  // last byte.
  if (!first || *first >= size) return std::nullopt;
  uint64_t last = size - 1;
  if (!after.empty()) {
    auto b = parse_unsigned_decimal(after);
    if (!b) return std::nullopt;
    // An end past the file is clamped: with size 1000, bytes=100-5000 gives 100-999.
    last = std::min(*b, size - 1);
  }
  // A reversed range such as bytes=500-100 is unsatisfiable.
  if (last < *first) return std::nullopt;
  return ByteRange{*first, last};
}

}  // namespace

VoiceAudioResponse serve_voice_audio(AudioTokenTable& table, std::string_view webview_label,
                                     const VoiceAudioRequest& request) {
  // Only the main webview may fetch audio; any other label, and any method but GET or HEAD, gets
  // 403.
  if (webview_label != "main") return status_only_response(403);
  if (request.method != "GET" && request.method != "HEAD") return status_only_response(403);
  std::string_view path = request.path;
  // The query is dropped, and an empty path becomes "/", which then fails the token check with
  // 404.
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";
  if (!path.starts_with('/') || !is_audio_token(path.substr(1))) return status_only_response(404);

  auto wav_path = table.lookup(path.substr(1));
  if (!wav_path) return status_only_response(404);
  auto wav = open_capture_wav(*wav_path);
  if (!wav) return status_only_response(404);
  const uint64_t size = wav->size;

  auto range = choose_range(request.range, size);
  if (!range) {
    VoiceAudioResponse refused = status_only_response(416);
    refused.headers.emplace_back("content-range", format_braces("bytes */{}", size));
    return refused;
  }
  const uint64_t length = range->last - range->first + 1;
  // A range covering the whole file is answered as 200 without content-range, even when a range
  // header was sent.
  const bool partial = range->first != 0 || range->last != size - 1;
  VoiceAudioResponse response;
  response.status = partial ? 206 : 200;
  response.headers.emplace_back("content-type", "audio/wav");
  response.headers.emplace_back("accept-ranges", "bytes");
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("content-length", std::to_string(length));
  if (partial)
    response.headers.emplace_back("content-range", format_braces("bytes {}-{}/{}", range->first, range->last, size));
  // HEAD gets the same headers, including content-length, but an empty body; a failed seek or
  // short read after the headers are built turns the whole answer into 404.
  if (request.method == "GET") {
    if (!wav->file.seek(static_cast<int64_t>(range->first), SEEK_SET)) return status_only_response(404);
    auto body = wav->file.read_exact(length);
    if (!body) return status_only_response(404);
    response.body = std::move(*body);
  }
  return response;
}

}  // namespace tov::voice
