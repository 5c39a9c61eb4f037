/*
 * Declares the benchmark entry point and the parts it uses. run_voice_benchmark takes command-line
 * arguments and a BenchmarkIo that names the descriptors and optional overrides.
 * walk_benchmark_wav finds a fixture's format fields and sample body, and benchmark_pcm16_to_f32
 * turns a sample body into floats for FixtureAudio. run_benchmark_request turns one request and
 * its audio into a Json result. Each fallible call reports failure as a text message in
 * std::expected.
 */
#pragma once
// Benchmark mode: verifies an isolated copy of the speech profile, then reads
// JSON request lines and writes one JSON result line per request, measuring
// on-device transcription of sealed fixture recordings.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "transcribe/transcribe_api.h"
#include "voice/speech/speech_engine.h"
#include "voice/speech/speech_profile.h"

namespace tov::voice {

using BenchClock = std::chrono::steady_clock;

// Defaults 0 and 1 are standard input and output, so a default-constructed value reads requests
// from stdin and writes results to stdout.
struct BenchmarkIo {
  int input_fd = 0;
  int output_fd = 1;
  const transcribe::TranscribeApi* api = nullptr;  // nullptr: the linked library
  const CompiledCatalogue* catalogue = nullptr;    // nullptr: the compiled one
};

std::expected<void, std::string> run_voice_benchmark(const std::vector<std::string>& args,
                                                     const BenchmarkIo& io = {});
std::expected<std::vector<std::string>, std::string> read_benchmark_arguments(const std::vector<std::string>& args);

struct FixtureAudio {
  std::vector<float> samples;
  double duration_ms = 0;
};

// Fields are named after the WAV fmt chunk; data_offset and data_size locate the sample body
// within the bytes given to walk_benchmark_wav.
struct WavLayout {
  uint16_t format_tag = 0, channels = 0, block_align = 0, bits_per_sample = 0;
  uint32_t sample_rate = 0, byte_rate = 0;
  size_t data_offset = 0, data_size = 0;
};

std::expected<FixtureAudio, std::string> read_benchmark_fixture_wav(const std::filesystem::path& path);
std::expected<WavLayout, std::string> walk_benchmark_wav(std::string_view bytes);
uint16_t read_wav_u16(std::string_view bytes, size_t offset);
uint32_t read_wav_u32(std::string_view bytes, size_t offset);
std::vector<float> benchmark_pcm16_to_f32(std::string_view body, size_t frame_width);
std::string benchmark_failure_text(const EngineFailure& failure);

struct BenchmarkProfile {
  PinnedSpeechProfile profile;
  std::string file_name;
  std::string source_url;
};

// BenchClock is steady_clock, so intervals taken from the two time points are not shifted by
// wall-clock changes; model_load_ms and first_audio_ms arrive already measured.
std::expected<Json, std::string> run_benchmark_request(SpeechEngine& engine, std::string_view mode,
                                                       std::string_view condition, double speech_onset_ms,
                                                       const FixtureAudio& audio, BenchClock::time_point benchmark_start,
                                                       BenchClock::time_point request_start,
                                                       const BenchmarkProfile& profile,
                                                       const CompiledCatalogue& catalogue, double model_load_ms,
                                                       double first_audio_ms);

}  // namespace tov::voice
