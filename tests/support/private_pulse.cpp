/*
 * Runs a private pulseaudio daemon for tests and feeds it audio. The constructor writes a
 * server.pa that opens a unix socket in its temporary folder and a pipe source reading fifo(),
 * points this process's PulseAudio client variables at that folder through ScopedEnv entries that
 * last as long as the object, then starts the daemon and polls pactl until it answers. pactl and
 * the helpers built on it reach the server only through that inherited environment. write_fifo
 * paces raw audio into the pipe; make_speech_fixture produces the audio with espeak-ng and sox.
 */
#include "support/private_pulse.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace tov::test {

namespace fs = std::filesystem;

// dir_holder_ is declared before dir_, so the folder exists when dir_ is taken from it.
PrivatePulseServer::PrivatePulseServer(PipeSourceSpec source) : dir_(dir_holder_.path()) {
  for (auto sub : {"runtime", "state", "home", "xdg"}) fs::create_directories(dir_ / sub);
  // The folder used as XDG_RUNTIME_DIR is owner-only, mode 0700, as that variable's specification
  // expects.
  fs::permissions(dir_ / "xdg", fs::perms::owner_all);
  // With the default spec the source reads float32le at 48000 Hz in 2 channels, the form
  // make_speech_fixture writes to device_f32.
  write_text(dir_ / "server.pa",
             "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string() + "\n" +
                 "load-module module-pipe-source source_name=fixture file=" + fifo().string() +
                 " format=" + source.format + " rate=" + std::to_string(source.rate) +
                 " channels=" + std::to_string(source.channels) + "\n" + "set-default-source fixture\n");
  // The client side of this process: only this server, never a spawned one.
  const std::vector<std::pair<const char*, std::string>> client_env = {
      {"PULSE_SERVER", "unix:" + (dir_ / "native").string()},
      {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()},
      {"PULSE_STATE_PATH", (dir_ / "state").string()},
      {"PULSE_COOKIE", (dir_ / "cookie").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "xdg").string()},
  };
  // Each ScopedEnv puts the old value back when the server object goes.
  for (auto& [k, v] : client_env) env_.push_back(std::make_unique<ScopedEnv>(k, v));
  // Unset, so no client configuration file can point clients elsewhere.
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", std::nullopt));

  RunOptions opts;
  opts.env["HOME"] = (dir_ / "home").string();
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir_ / "no-bus").string();  // keep it off any bus
  // -n skips the default script and -F loads only ours; an exit idle time of -1 keeps it up with
  // no clients.
  server_ = std::make_unique<Spawned>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--system=no", "--disallow-exit", "--log-target=stderr", "-F",
                               (dir_ / "server.pa").string()},
      opts);
  // Ready when it answers on its socket (or gone when it could not start).
  ok_ = wait_until([&] { return !server_->running() || pactl({"info"}).exit_code == 0; },
                   std::chrono::milliseconds(20000)) &&
        server_->running();
  // Logs go to stderr, so stopping it keeps the reason for failure in log_.
  if (!ok_) log_ = server_->stop(SIGKILL).err;
}

PrivatePulseServer::~PrivatePulseServer() {
  if (server_) server_->stop(SIGTERM);
}

RunOptions PrivatePulseServer::client_options() const {
  RunOptions opts;
  // Each pactl call is cut off after 10 s.
  opts.timeout = std::chrono::milliseconds(10000);
  return opts;  // this process's environment already names the server
}

RunResult PrivatePulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, client_options());
}

bool PrivatePulseServer::has_running_record_stream() const {
  auto r = pactl({"list", "source-outputs"});
  // Any source output reporting "Corked: no" counts as running.
  return r.exit_code == 0 && r.out.find("Corked: no") != std::string::npos;
}

bool PrivatePulseServer::unplug_source() const {
  return pactl({"unload-module", "module-pipe-source"}).exit_code == 0;
}

void PrivatePulseServer::kill() {
  // Reset so the destructor does not stop it a second time.
  if (server_) server_->stop(SIGKILL);
  server_.reset();
}

bool write_fifo(const fs::path& fifo, const std::string& bytes, size_t bytes_per_second) {
  // A blocking open, so this waits until something opens the FIFO for reading.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // At the default 48000 Hz stereo float, 384000 bytes/s gives 7680-byte pieces of 20 ms; rates
  // under 50 bytes/s still give 1-byte pieces, and without a rate the whole buffer is one piece.
  const size_t piece = bytes_per_second ? std::max<size_t>(bytes_per_second / 50, 1) : bytes.size();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  size_t done = 0;
  while (done < bytes.size()) {
    // Sleeps only at piece boundaries; after a short write, the rest of that piece follows without
    // a pause.
    if (bytes_per_second && done % piece == 0) {
      // Audio time, not readiness: the next 20 ms of sound is due then.
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      // Carries into seconds: 999 ms plus 20 ms becomes the next second and 19 ms.
      next.tv_nsec += 20'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
    }
    // Never more than what remains of the current piece.
    size_t want = std::min(bytes.size() - done, piece - done % piece);
    // A reader that stopped reading (its recording ended) fails the write
    // instead of holding the test forever.
    pollfd out{fd, POLLOUT, 0};
    int ready = ::poll(&out, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out after 10 s, or fails, ends the loop short, so false is returned.
    if (ready <= 0) break;
    ssize_t n = ::write(fd, bytes.data() + done, want);
    // The descriptor is non-blocking, so a full pipe gives EAGAIN and the loop polls again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

std::optional<SpeechFixture> make_speech_fixture(const fs::path& dir, const std::string& phrase) {
  auto wav = dir / "speech.wav";
  auto device = dir / "device.f32";
  auto reference = dir / "reference.s16";
  // Any failing tool leaves no fixture; the files stay in dir.
  if (run_program({"espeak-ng", "-v", "en-us+klatt", "-s", "160", "-w", wav.string(), phrase}).exit_code != 0)
    return std::nullopt;
  if (run_program({"sox", wav.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-r", "48000", "-c",
                   "2", device.string(), "pad", "0", "0.3"})
          .exit_code != 0)
    return std::nullopt;
  if (run_program({"sox", wav.string(), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-r", "16000", "-c",
                   "1", reference.string(), "pad", "0", "0.3"})
          .exit_code != 0)
    return std::nullopt;
  SpeechFixture f;
  f.device_f32 = read_text(device);
  std::string ref = read_text(reference);
  // Two bytes a sample; a trailing odd byte is dropped.
  f.reference_16k.resize(ref.size() / 2);
  std::memcpy(f.reference_16k.data(), ref.data(), f.reference_16k.size() * 2);
  return f;
}

}  // namespace tov::test
