// The payload-server transcription client against loopback servers that
// misbehave on purpose, and its request and reply rules.
#include "voice/speech/remote_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/clock.h"
#include "support/test_env.h"

#include "voice/speech/payload_port.h"

namespace tov::voice {
namespace {

using Handler = std::function<void(int client, int stop)>;

// A one-connection server on a free payload port (4712..4727) of 127.0.0.1.
// `stop` becomes readable when the test is over, so a handler that stalls on
// purpose can wait for it.
class LoopbackServer {
 public:
  // Binds a port first, then makes the stop pipe. The accept thread starts only when a port was
  // found and `accept` is true; with `accept` false, connections wait unanswered in the listen
  // queue. The handler gets the accepted socket and the pipe's read end, and the socket is closed
  // after the handler returns, so the client sees an orderly end of stream.
  explicit LoopbackServer(Handler handler, bool accept = true, int backlog = 4) {
    listen_fd_ = testing::listen_on_payload_port(backlog, port_);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    if (listen_fd_ >= 0 && accept) {
      thread_ = std::thread([this, handler] {
        // Blocks until a client connects, or fails once the destructor shuts the listening socket
        // down; on failure the thread ends without calling the handler.
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        handler(c, stop_[0]);
        ::close(c);
      });
    }
  }
  // Order matters. Closing the pipe's write end first makes the read end report end of file, so a
  // handler parked in wait_stop returns. Shutting the listening socket then wakes an accept that
  // no client reached. The read end is closed only after the join, so no handler polls a closed
  // descriptor.
  ~LoopbackServer() {
    ::close(stop_[1]);
    if (thread_.joinable()) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      thread_.join();
    }
    ::close(stop_[0]);
    // listen_fd_ stays -1 when every payload port was taken, and then there is nothing to close.
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The trailing slash matters: RequestRules shows that a base without it, or with a path after
  // it, is refused.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Nothing is ever written to this pipe. [0] goes to handlers and [1] is closed by the
  // destructor; closing [1] is the signal.
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Reads one whole request (head and Content-Length body).
std::string read_request(int c) {
  std::string got;
  char buf[65536];
  for (;;) {
    // The length is looked at only once the blank line ending the head has arrived. The request is
    // complete when head, separator and body are all in. For example, with "\r\n\r\n" found at 100
    // and Content-Length 45, 149 bytes are needed.
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      // The header name is matched as written, with this exact capitalisation, and the number is
      // parsed from just after its 16 characters.
      size_t len = std::stoul(got.substr(cl + 16));
      if (got.size() >= head + 4 + len) return got;
    }
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // End of stream or an error returns what has come so far, so a client that gives up does not
    // hang the handler.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void send_all(int c, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
    // vanished peer into an error instead of a SIGPIPE that would end the test process. Any error
    // or zero return just stops sending.
    ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void wait_stop(int stop) {
  // Waits with no timeout until the stop pipe turns readable, which happens only when the
  // LoopbackServer destructor closes its write end.
  pollfd p{stop, POLLIN, 0};
  ::poll(&p, 1, -1);
}

Handler replying(std::string reply) {
  // Reads the whole request before answering, so the client finishes its upload before it sees the
  // canned reply. The server thread closes the socket afterwards.
  return [reply](int c, int) {
    read_request(c);
    send_all(c, reply);
  };
}

std::string with_length(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Only the leading "RIFF" tag and the size are realistic; the rest is filler bytes of 0x01. Sizes
// under 4 cut the tag short.
std::string wav_bytes(size_t size) {
  std::string w = "RIFF";
  w.resize(size, '\x01');
  return w;
}

struct Fixture {
  tov::test::TempDir dir;
  std::filesystem::path wav;
  // Each Fixture gets its own temp directory, so files from different cases never collide.
  explicit Fixture(size_t size = 1000) : wav(dir / "capture.wav") { tov::test::write_text(wav, wav_bytes(size)); }
  // Provider, model and language are fixed here because
  // PostsTheFormAndReturnsTheTranscriptUnchanged checks them byte for byte.
  RemoteRequest request(const std::string& base) const { return {base, "cloudvoice", "cloud-model-1", "automatic", wav}; }
};

RemoteLimits fast_limits() {
  // 300 ms for each phase, so a stalling server ends a case quickly; the clock function keeps its
  // default.
  RemoteLimits l;
  l.connect_ms = 300;
  l.upload_ms = 300;
  l.reply_ms = 300;
  return l;
}

// A fresh, uncancelled flag on every call, so no cancel leaks from one request into the next.
CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// Skips rather than fails when no port in the payload range can be bound on this machine.
#define NEED_SERVER(s) \
  if (!(s).ok()) GTEST_SKIP() << "every payload port is taken"

TEST(RemoteClient, PostsTheFormAndReturnsTheTranscriptUnchanged) {
  Fixture f(45);
  std::string seen;
  LoopbackServer s([&](int c, int) {
    seen = read_request(c);
    // The body is 23 bytes: the 21-byte JSON object plus two trailing spaces. Content-Length
    // counts both, and the spaces inside the transcript must survive untouched.
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\n{\"transcript\":\" hi \"}  ");
  });
  NEED_SERVER(s);
  std::string base = s.base_url();
  auto r = transcribe_remotely(f.request(base), flag(), RemoteLimits{});
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error());
  EXPECT_EQ(*r, " hi ");
  // The multipart boundary the client must use; the expected bytes below are built from it.
  std::string B = "tovalmere-voice-20260828";
  // Five parts in a fixed order. The mode part, "after-recording", is not a field of
  // RemoteRequest, so the client adds it itself. The file part takes its filename from the last
  // component of wav_path.
  std::string body = "--" + B + "\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\ncloudvoice\r\n" +
                     "--" + B + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ncloud-model-1\r\n" +
                     "--" + B + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nautomatic\r\n" +
                     "--" + B + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nafter-recording\r\n" +
                     "--" + B +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"capture.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n" +
                     wav_bytes(45) + "\r\n--" + B + "--\r\n";
  // Host carries the port, Content-Length counts exactly the multipart body, and Connection: close
  // ends the exchange after one reply.
  std::string head = "POST /api/voice/transcribe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + B +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // The whole request is compared as one string, so the order of headers and form parts is part of
  // the contract.
  EXPECT_EQ(seen, head + body);
}

TEST(RemoteClient, MisbehavingServers) {
  struct Case {
    const char* name;
    Handler handler;
    std::expected<std::string, RemoteFailure> want;
  };
  // 1,100,000 bytes, above the body of just over a million that ReplyParserTable shows refused.
  std::string big(1100000, 'x');
  // Chunk sizes are hex. In the first case, 9 covers the first nine bytes of the JSON and f (15)
  // covers the rest plus two spaces, and the ";ext=1" extension is skipped. "Close" inside a
  // Connection list is matched without regard to case. An error body naming empty_transcript
  // decides the result over its 500 or 504 status.
  const Case cases[] = {
      {"chunked", replying("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "9;ext=1\r\n{\"transcr\r\nf\r\nipt\":\"hello\"}  \r\n0\r\n\r\n"),
       std::string("hello")},
      {"close-delimited", replying("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n\r\n{\"transcript\":\"a\"}"),
       std::string("a")},
      {"no status line", replying("{\"transcript\":\"a\"}\r\n\r\n"), std::unexpected(RemoteFailure::InvalidResponse)},
      {"HTTP/1.0", replying("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n{\"transcript\":\"a\"}"),
       std::unexpected(RemoteFailure::InvalidResponse)},
      {"oversized", replying("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big),
       std::unexpected(RemoteFailure::InvalidResponse)},
      {"408", replying("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n"),
       std::unexpected(RemoteFailure::TimedOut)},
      {"504", replying("HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 2\r\n\r\n{}"),
       std::unexpected(RemoteFailure::TimedOut)},
      {"504 empty transcript",
       replying(with_length("HTTP/1.1 504 x", "{\"error\":\"empty_transcript\"}")),
       std::unexpected(RemoteFailure::EmptyTranscript)},
      {"500 empty transcript",
       replying(with_length("HTTP/1.1 500 x", "{\"error\":\"empty_transcript\"}")),
       std::unexpected(RemoteFailure::EmptyTranscript)},
      {"503 not JSON", replying("HTTP/1.1 503 x\r\nContent-Length: 4\r\n\r\nbusy"),
       std::unexpected(RemoteFailure::ServerError)},
      {"200 blank transcript", replying(with_length("HTTP/1.1 200 OK", "{\"transcript\":\"  \"}")),
       std::unexpected(RemoteFailure::InvalidResponse)},
      {"closed without a reply", [](int c, int) { read_request(c); }, std::unexpected(RemoteFailure::InvalidResponse)},
      {"closed mid-upload",
       [](int c, int) {
         // Reads only 100 bytes of an 8 MiB upload, so the client is still sending when the reset
         // arrives.
         char buf[100];
         ::recv(c, buf, sizeof buf, 0);
         // With linger on and a zero timeout, the close after the handler sends RST instead of
         // FIN. The client's send then fails, and that maps to Unavailable rather than
         // InvalidResponse.
         linger l{1, 0};  // reset, not an orderly close
         ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       std::unexpected(RemoteFailure::Unavailable)},
      {"slow reply", [](int c, int stop) { read_request(c); wait_stop(stop); },
       std::unexpected(RemoteFailure::TimedOut)},
      {"never reads the upload", [](int, int stop) { wait_stop(stop); }, std::unexpected(RemoteFailure::TimedOut)},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    // Both stalling handlers wait on the stop pipe, so only the client's own timeouts can end
    // them.
    bool stalls = name == "slow reply" || name == "never reads the upload";
    bool big = stalls || name == "closed mid-upload";
    // 8 MiB is chosen so that kernel socket buffers cannot take the whole upload while the server
    // is not reading, which keeps the client blocked mid-send.
    Fixture f(big ? 8 * 1024 * 1024 : 1000);
    // Short limits only where the server stalls on purpose; ample ones elsewhere, so a busy machine passes.
    RemoteLimits limits = fast_limits();
    // The chained assignment raises both upload_ms and reply_ms to 20 s; connect_ms stays at 300
    // ms.
    if (!stalls) limits.upload_ms = limits.reply_ms = 20000;
    // A new server for each case, because each accepts a single connection. Its destructor, at the
    // end of the iteration, releases a stalled handler.
    LoopbackServer s(c.handler);
    NEED_SERVER(s);
    std::string base = s.base_url();
    auto r = transcribe_remotely(f.request(base), flag(), limits);
    // On failure, prints either the transcript or the numeric RemoteFailure.
    EXPECT_EQ(r, c.want) << c.name << " got " << (r ? *r : std::to_string(static_cast<int>(r.error())));
  }
}

TEST(RemoteClient, SlowAcceptTimesOutConnecting) {
  // No accept thread and backlog 0, so queued connections are never taken.
  LoopbackServer s([](int, int) {}, false, 0);
  NEED_SERVER(s);
  // Fill the listen queue so the next connection cannot be made.
  std::vector<int> fillers;
  // Non-blocking connects return at once. Together they fill the queue, so the client's own
  // connect cannot finish within its 300 ms.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  Fixture f;
  std::string base = s.base_url();
  EXPECT_EQ(transcribe_remotely(f.request(base), flag(), fast_limits()),
            std::unexpected(RemoteFailure::TimedOut));
  // A cancel seen while connecting answers at once.
  auto cancel = flag();
  // Default limits: without the cancel, this connect would wait the full default connect time.
  RemoteLimits l;
  int calls = 0;
  // The clock sets the cancel on its second call, after the client has started timing its connect,
  // so the flag flips mid-wait rather than before the call.
  l.monotonic_ms = [&] {
    if (++calls == 2) cancel->store(true);
    return tov::monotonic_ms();
  };
  EXPECT_EQ(transcribe_remotely(f.request(base), cancel, l), std::unexpected(RemoteFailure::Cancelled));
  // The fillers are closed only here, so the queue stays full for both calls.
  for (int fd : fillers) ::close(fd);
}

TEST(RemoteClient, CancelDuringUploadAndDuringTheReplyWait) {
  // The same check runs twice: cancelled while the client is blocked sending, and cancelled while
  // it waits for a reply.
  for (bool during_upload : {true, false}) {
    Fixture f(8 * 1024 * 1024);
    auto cancel = flag();
    LoopbackServer s([&](int c, int stop) {
      // After one 4 KiB read the server stops reading, so the 8 MiB upload blocks.
      if (during_upload) {
        char buf[4096];
        ::recv(c, buf, sizeof buf, 0);  // the upload has begun; read no more
      } else {
        read_request(c);
      }
      // The cancel is set from the server thread while the client is blocked. The handler then
      // holds the connection open until the destructor.
      cancel->store(true);
      wait_stop(stop);
    });
    NEED_SERVER(s);
    std::string base = s.base_url();
    // With these limits a TimedOut would take far longer than a test should, so getting Cancelled
    // shows the cancel is polled during the wait.
    RemoteLimits l;  // the real limits: only the cancel can end these waits quickly
    EXPECT_EQ(transcribe_remotely(f.request(base), cancel, l), std::unexpected(RemoteFailure::Cancelled))
        << during_upload;
  }
}

TEST(RemoteClient, NoServerAndUnusableFiles) {
  // A port bound but not listening refuses every connection, and stays ours
  // while the test runs (a port merely found free could be taken meanwhile).
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // Only payload ports are asked.
  uint16_t free_port = 0;
  // The same socket is retried on each port until one bind succeeds. Since it never listens,
  // connections to it are refused.
  for (uint16_t port = 4712; port <= 4727 && !free_port; ++port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) free_port = port;
  }
  ASSERT_NE(free_port, 0) << "every payload port is taken";
  // Keeps the port bound until the test ends, even when an ASSERT below returns early.
  struct CloseHeld {
    int fd;
    ~CloseHeld() { ::close(fd); }
  } close_held{held};
  std::string base = "http://127.0.0.1:" + std::to_string(free_port) + "/";
  Fixture f;
  // A refused connection maps to Unavailable, not TimedOut.
  EXPECT_EQ(transcribe_remotely(f.request(base), flag(), fast_limits()), std::unexpected(RemoteFailure::Unavailable));

  // 44 bytes is refused before any connection, while the 45-byte file in the first test is sent.
  Fixture short_wav(44);
  EXPECT_EQ(transcribe_remotely(short_wav.request(base), flag(), fast_limits()),
            std::unexpected(RemoteFailure::WavUnusable));
  // This size is refused as well, without contacting the server.
  Fixture too_big(26214401);
  EXPECT_EQ(transcribe_remotely(too_big.request(base), flag(), fast_limits()),
            std::unexpected(RemoteFailure::WavUnusable));
  RemoteRequest missing = f.request(base);
  missing.wav_path = f.dir / "absent.wav";
  EXPECT_EQ(transcribe_remotely(missing, flag(), fast_limits()), std::unexpected(RemoteFailure::WavUnusable));
  RemoteRequest fifo = f.request(base);
  fifo.wav_path = f.dir / "fifo.wav";
  // Opening a FIFO for reading would block until a writer appears. The client must refuse it
  // rather than open it and wait.
  ASSERT_EQ(::mkfifo(fifo.wav_path.c_str(), 0600), 0);
  EXPECT_EQ(transcribe_remotely(fifo, flag(), fast_limits()), std::unexpected(RemoteFailure::WavUnusable))
      << "a FIFO never hangs the upload";

  auto cancel = flag();
  // With the flag already set, even the malformed base "nonsense" yields Cancelled. This shows the
  // cancel is checked before the request is validated.
  cancel->store(true);
  EXPECT_EQ(transcribe_remotely(f.request("nonsense"), cancel, fast_limits()),
            std::unexpected(RemoteFailure::Cancelled));
}

TEST(RemoteClient, RequestRules) {
  struct Case {
    std::string base, provider, model, language;
    bool ok;
  };
  const std::string good = "http://127.0.0.1:4712/";
  const Case cases[] = {
      {good, "cloudvoice", "cloud-model-1", "automatic", true},
      {"http://127.0.0.1:4727/", "p", "m", "en", true},
      {"http://127.0.0.1:+4712/", "p", "m", "en", true},
      {"http://127.0.0.1:4711/", "p", "m", "en", false},
      {"http://127.0.0.1:4728/", "p", "m", "en", false},
      {"http://127.0.0.1:4712", "p", "m", "en", false},
      {"http://127.0.0.1:4712/x", "p", "m", "en", false},
      {"http://localhost:4712/", "p", "m", "en", false},
      {"http://127.0.0.1:/", "p", "m", "en", false},
      {"http://127.0.0.1:99999/", "p", "m", "en", false},
      {good, std::string(96, 'p'), "m", "en", true},
      {good, std::string(97, 'p'), "m", "en", false},
      {good, ".p", "m", "en", false},
      {good, "p/q", "m", "en", false},
      {good, "p", "org/model:v1.2_x-y", "en", true},
      {good, "p", std::string(129, 'm'), "en", false},
      {good, "p", "m", "en-US", true},
      {good, "p", "m", "e", false},
      {good, "p", "m", "abcdefghi", false},
      {good, "p", "m", "", false},
      {good, "p", "m", "en-", false},
      {good, "p", "m", std::string(11, 'a') + "-" + std::string(8, 'b') + "-" + std::string(8, 'c') + "-" + "dd",
       false},
  };
  for (const auto& c : cases) {
    // The wav path is never opened here; check_remote_request looks only at the strings.
    RemoteRequest r{c.base, c.provider, c.model, c.language, "/tmp/x.wav"};
    EXPECT_EQ(check_remote_request(r).has_value(), c.ok) << c.base << " " << c.provider << " " << c.model << " "
                                                         << c.language;
  }
}

TEST(RemoteClient, ReplyParserTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::expected<std::string, RemoteFailure> want;
  };
  // `ok` is 18 bytes, so "Content-Length: 19" overruns the body, while 12 in hex (18) frames it
  // exactly as one chunk.
  const auto bad = std::unexpected(RemoteFailure::InvalidResponse);
  const std::string ok = "{\"transcript\":\"a\"}";
  // Two Content-Length headers are refused even when their values agree and only the case differs.
  // When Connection repeats, the last value wins, so keep-alive leaves the body without framing. A
  // trailer is accepted after the last chunk, but a blank trailer value is refused just as a blank
  // header is.
  const Case cases[] = {
      {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", bad},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\nConnection: close\r\n\r\n" + ok, bad},
      {"empty header value", "HTTP/1.1 200 OK\r\nX-A:  \r\nConnection: close\r\n\r\n" + ok, bad},
      {"bad header name", "HTTP/1.1 200 OK\r\nX A: b\r\nConnection: close\r\n\r\n" + ok, bad},
      {"length too long", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n" + ok, bad},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 18\r\ncontent-length: 18\r\n\r\n" + ok, bad},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nTransfer-Encoding: chunked\r\n\r\n" + ok, bad},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + ok, bad},
      {"no framing", "HTTP/1.1 200 OK\r\n\r\n" + ok, bad},
      {"later connection decides", "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n" + ok, bad},
      {"not JSON", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", bad},
      {"transcript not text", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"transcript\":1}", bad},
      {"status with plus", "HTTP/1.1 +200 OK\r\nConnection: close\r\n\r\n" + ok, std::string("a")},
      {"status only", "HTTP/1.1 200\r\nConnection: close\r\n\r\n" + ok, std::string("a")},
      {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", bad},
      {"chunk trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n12\r\n" + ok + "\r\n0\r\nX-T: 1\r\n\r\n",
       std::string("a")},
      {"chunk blank trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n" + ok + "\r\n0\r\nX-T: \r\n\r\n",
       bad},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n" + ok, bad},
      {"body over a million", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000001, ' '), bad},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_transcribe_response(c.reply), c.want) << c.name;
  // The chunk decoder is also checked directly, with and without a chunk extension.
  EXPECT_EQ(decode_chunked_body("5\r\nhello\r\n0\r\n\r\n"), std::string("hello"));
  EXPECT_EQ(decode_chunked_body("5;a=b\r\nhello\r\n0\r\n\r\n"), std::string("hello"));
}

}  // namespace
}  // namespace tov::voice
