#pragma once
// A private PulseAudio server for tests: its own folders and socket, a pipe
// source as the default input, never the system's sound server. While it
// lives, this process's PulseAudio clients talk only to it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tov::test {

struct PipeSourceSpec {
  std::string format = "float32le";
  uint32_t rate = 48000;
  uint32_t channels = 2;
};

class PrivatePulseServer {
 public:
  // Starts the server and waits until it answers; ok() tells whether it did.
  explicit PrivatePulseServer(PipeSourceSpec source = {});
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  // The FIFO that feeds the default source.
  std::filesystem::path fifo() const { return dir_ / "source.fifo"; }
  // Runs pactl against this server.
  RunResult pactl(const std::vector<std::string>& args) const;
  // True once a record stream on the source is running (not corked).
  bool has_running_record_stream() const;
  // Removes the pipe source, as when a microphone is unplugged.
  bool unplug_source() const;
  // Ends the server at once (SIGKILL), as when the sound server dies.
  void kill();

 private:
  RunOptions client_options() const;

  TempDir dir_holder_;
  std::filesystem::path dir_;
  std::unique_ptr<Spawned> server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  bool ok_ = false;
  std::string log_;
};

// Writes bytes into a FIFO from the calling thread (blocks until all are
// written, or fails once the reader takes nothing for 10 s). With `bytes_per_second`, in 20 ms pieces at that pace, the way a
// microphone produces audio; otherwise all at once.
bool write_fifo(const std::filesystem::path& fifo, const std::string& bytes, size_t bytes_per_second = 0);

// A spoken phrase made with espeak-ng, plus 0.3 s of silence, in two forms:
// raw 48 kHz stereo 32-bit float (the device's view) and raw 16 kHz mono
// signed 16-bit resampled by sox (the offline reference).
struct SpeechFixture {
  std::string device_f32;
  std::vector<int16_t> reference_16k;
};
std::optional<SpeechFixture> make_speech_fixture(const std::filesystem::path& dir, const std::string& phrase);

}  // namespace tov::test
