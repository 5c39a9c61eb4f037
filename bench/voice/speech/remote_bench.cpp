// transcribe_remotely uploading a 25 MB WAV to a loopback server against curl
// posting the same form to the same server, alternating.
// Usage: remote_bench [--rounds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/ratio.h"
#include "voice/speech/remote_client.h"
#include "voice/speech/payload_port.h"
#include "voice/speech/speech_bench_util.h"

namespace {

// Answers every request once its whole body has arrived.
void serve(int listen_fd, std::atomic<bool>& stop) {
  // One 64 KiB buffer is reused for every connection; connections are served one at a time on this
  // thread, so the two timed uploads never overlap.
  std::vector<char> buf(1 << 16);
  while (!stop.load()) {
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // This fails once main shuts the listening socket down, which is how the thread leaves while
    // blocked here.
    if (c < 0) return;
    std::string head;
    size_t need = std::string::npos, got = 0;
    bool continued = false;
    for (;;) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // need stays npos until the blank line that ends the headers has arrived; until then every
      // byte read is appended to head.
      if (need == std::string::npos) {
        head.append(buf.data(), static_cast<size_t>(n));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos) cl = head.find("content-length: ");
        // The number right after the 16-character "Content-Length: " is the body size; only this
        // spelling and the all-lower-case one are looked for.
        need = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
        // Body bytes that arrived in the same reads as the headers count at once, e.g. a 300-byte
        // head whose blank line starts at 200 already holds 96 body bytes.
        got = head.size() - end - 4;
        // A client that sent Expect: 100-continue may hold the body back until it sees this
        // interim reply.
        if (!continued && head.find("100-continue") != std::string::npos) {
          const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
          send(c, cont, std::strlen(cont), MSG_NOSIGNAL);
          continued = true;
        }
      } else {
        got += static_cast<size_t>(n);
      }
      // The reply goes out only after the whole body is read, so each timed upload includes the
      // full transfer.
      if (got >= need) break;
    }
    const std::string body = "{\"transcript\":\"done\"}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  uint16_t port = 0;
  // port is filled in with the port the socket listens on; both URLs below are built from it.
  int fd = tov::voice::testing::listen_on_payload_port(8, port);
  if (fd < 0) {
    std::fprintf(stderr, "every payload port is taken\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread server(serve, fd, std::ref(stop));

  auto dir = bench::temp_folder("remote-bench");
  auto wav = dir / "capture.wav";
  {
    // 25,000,000 bytes: only "RIFF" and the bytes from offset 44 are written, the rest of the
    // header stays zero, and the data follows i * 31 cut to a char so it is not all zeros.
    std::string data(25u * 1000 * 1000, '\0');
    std::memcpy(data.data(), "RIFF", 4);
    for (size_t i = 44; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    FILE* f = std::fopen(wav.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string url = base + "api/voice/transcribe";
  double ours = 0, ref = 0;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = bench::Clock::now();
    // cancel is never set, so each upload runs to its end.
    auto text = tov::voice::transcribe_remotely({base, "example-local", "m", "automatic", wav}, cancel);
    ours += bench::seconds_since(t0);
    if (!text) {
      std::fprintf(stderr, "transcribe_remotely failed with %d\n", static_cast<int>(text.error()));
      // _Exit leaves without joining the server thread, which a std::thread destructor would
      // otherwise turn into std::terminate.
      std::_Exit(1);
    }
    t0 = bench::Clock::now();
    bench::run({"curl", "-s", "-o", "/dev/null", "-F", "provider=example-local", "-F", "model=m", "-F",
                "language=automatic", "-F", "mode=after-recording", "-F",
                "file=@" + wav.string() + ";type=audio/wav;filename=capture.wav", url});
    ref += bench::seconds_since(t0);
  }
  stop.store(true);
  // shutdown wakes the server blocked in accept4 so it returns an error and the loop ends, letting
  // join finish.
  shutdown(fd, SHUT_RDWR);
  server.join();
  close(fd);
  std::filesystem::remove_all(dir);
  std::printf("upload of a 25 MB WAV to a loopback server, %d rounds\n", rounds);
  std::printf("  transcribe_remotely  %8.4f s\n", ours);
  std::printf("  curl -F              %8.4f s\n", ref);
  bench::print_ratio(ours, ref, "curl -F", 1.05);
  return 0;
}
