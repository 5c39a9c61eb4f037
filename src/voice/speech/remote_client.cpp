/*
 * Sends a capture's WAV file to a local HTTP server over the IPv4 loopback and returns the
 * transcript from its JSON reply. transcribe_remotely validates the request, sizes the file,
 * connects, then writes head, form fields, file bytes and closing boundary under one upload
 * deadline. The whole reply is then read until the server closes, under its own deadline, and
 * parse_transcribe_response turns it into text or a RemoteFailure. Every wait checks the cancel
 * flag and a Clock that RemoteLimits can replace.
 */
#include "voice/speech/remote_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "context/payload_origin.h"

namespace tov::voice {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr size_t kPiece = 16384;

// Owns a descriptor and closes it on scope exit, so every early return in transcribe_remotely
// releases the file and socket; copying is deleted so no descriptor is closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// HTTP optional white space and the rest of ASCII white space.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> parse_u16(std::string_view s) {
  auto v = parse_unsigned_decimal(s);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// Time source for every deadline: limits.monotonic_ms when set, otherwise the process's
// monotonic_ms. It holds a reference, so the RemoteLimits must outlive it.
struct Clock {
  const RemoteLimits& limits;
  uint64_t now() const { return limits.monotonic_ms ? limits.monotonic_ms() : monotonic_ms(); }
};

// Loops on partial sends and checks cancel and the absolute deadline before each one; a blocking
// socket with SO_SNDTIMEO returns EAGAIN after its time-out, which brings the loop back to those
// checks. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
std::expected<void, RemoteFailure> send_with_deadline(int fd, std::string_view bytes, const CancelFlag& cancel,
                                                      uint64_t deadline, const Clock& clock) {
  while (!bytes.empty()) {
    if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
    if (clock.now() >= deadline) return std::unexpected(RemoteFailure::TimedOut);
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(RemoteFailure::Unavailable);
    }
    if (n == 0) return std::unexpected(RemoteFailure::Unavailable);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads until the server closes the connection, which the request asks for with Connection: close;
// this deadline starts here, not at the upload. With SO_RCVTIMEO set by the caller, cancel and
// deadline are rechecked at least once per time-out.
std::expected<std::string, RemoteFailure> receive_with_deadline(int fd, const CancelFlag& cancel, uint64_t reply_ms,
                                                                const Clock& clock) {
  uint64_t deadline = clock.now() + reply_ms;
  std::string out;
  std::vector<char> buf(kPiece);
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
    if (clock.now() >= deadline) return std::unexpected(RemoteFailure::TimedOut);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(RemoteFailure::Unavailable);
    }
    if (n == 0) return out;
    // A reply that would pass kMaxReplyBytes is rejected whole rather than cut short.
    if (out.size() + static_cast<size_t>(n) > kMaxReplyBytes) return std::unexpected(RemoteFailure::InvalidResponse);
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// Connects without blocking longer than one socket time-out at a time, so a
// cancel is seen while the connection is being made.
std::expected<void, RemoteFailure> connect_loopback(int fd, uint16_t port, const CancelFlag& cancel,
                                                    const RemoteLimits& limits, const Clock& clock) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t deadline = clock.now() + limits.connect_ms;
  // On any failure a cancel seen meanwhile wins over the time-out or error, so the caller reports
  // Cancelled.
  auto failed = [&](bool timed_out) {
    if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
    return std::unexpected(timed_out ? RemoteFailure::TimedOut : RemoteFailure::Unavailable);
  };
  // A non-blocking connect to the loopback may finish at once; EINTR is treated like EINPROGRESS
  // because the connection still goes on in the background.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EINTR) return failed(errno == ETIMEDOUT);
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
    uint64_t now = clock.now();
    if (now >= deadline) return failed(true);
    pollfd p{fd, POLLOUT, 0};
    // poll waits for the remaining time or one socket time-out, whichever is shorter: with 4950 ms
    // left and socket_timeout_ms 100 it waits 100 ms, then loops to recheck cancel.
    int wait = static_cast<int>(std::min<uint64_t>(deadline - now, limits.socket_timeout_ms));
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed(false);
    if (r == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(false);
    if (err == 0) return {};
    return failed(err == ETIMEDOUT);
  }
}

}  // namespace

// True for a letter, a digit or one of the listed punctuation bytes; used for header and trailer
// names, so a space, a colon or any byte at or above 128 fails.
bool is_http_token_byte(unsigned char b) {
  if (is_ascii_alnum(b)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

std::optional<size_t> find_subslice(std::string_view bytes, std::string_view pattern) {
  size_t at = bytes.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Accepts 1 to max_len bytes starting with an ASCII letter or digit, then only letters, digits or
// bytes from extra: with extra "._:-", "model-1" passes while "-x", "" and "a b" fail.
bool is_identifier_field(std::string_view text, size_t max_len, std::string_view extra) {
  if (text.empty() || text.size() > max_len) return false;
  if (!is_ascii_alnum(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text.substr(1))
    if (!is_ascii_alnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

// Accepts "automatic" or up to 32 bytes of dash-separated pieces, each 2 to 8 letters or digits:
// "en-US" passes, while "e", "en-" and "en--US" fail on a piece shorter than 2.
bool is_language_tag(std::string_view text) {
  if (text == "automatic") return true;
  if (text.empty() || text.size() > 32) return false;
  size_t start = 0;
  for (;;) {
    size_t dash = text.find('-', start);
    std::string_view piece = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (piece.size() < 2 || piece.size() > 8) return false;
    for (unsigned char c : piece)
      if (!is_ascii_alnum(c)) return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

std::optional<uint16_t> parse_payload_base_url(std::string_view text) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (text.size() < prefix.size() || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (text.back() != '/') return std::nullopt;
  std::string_view port_text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  auto port = parse_u16(port_text);
  if (!port) return std::nullopt;
  if (!is_payload_origin("http://127.0.0.1:" + std::to_string(*port))) return std::nullopt;
  return port;
}

// Checks every text field before any file or socket is touched; these character rules also keep
// the values free of quotes and CRLF when encode_form_fields writes them unescaped.
std::expected<uint16_t, RemoteFailure> check_remote_request(const RemoteRequest& r) {
  if (!is_identifier_field(r.provider, 96, "._:-") || !is_identifier_field(r.model, 128, "._:/-") ||
      !is_language_tag(r.language))
    return std::unexpected(RemoteFailure::InvalidRequest);
  auto port = parse_payload_base_url(r.base_url);
  if (!port) return std::unexpected(RemoteFailure::InvalidRequest);
  return *port;
}

// Builds the multipart body up to the first byte of the file: four named parts, then the file
// part's headers and blank line. The caller must follow it with exactly the WAV bytes and the
// closing boundary, and counts this string in Content-Length.
std::string encode_form_fields(const RemoteRequest& r) {
  std::string out;
  auto part = [&](std::string_view name, std::string_view value) {
    out.append("--").append(kFormBoundary).append(kCrlf);
    out.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(kCrlf).append(kCrlf);
    out.append(value).append(kCrlf);
  };
  part("provider", r.provider);
  part("model", r.model);
  part("language", r.language);
  part("mode", "after-recording");
  out.append("--").append(kFormBoundary).append(kCrlf);
  out.append("Content-Disposition: form-data; name=\"file\"; filename=\"capture.wav\"").append(kCrlf);
  out.append("Content-Type: audio/wav").append(kCrlf).append(kCrlf);
  return out;
}

// Decodes a chunked body that must end exactly at the end of bytes: hex size lines with any ";"
// extension dropped, a zero size ending the chunks, then either a lone CRLF or trailer lines
// closed by a blank line. Any irregularity gives InvalidResponse.
std::expected<std::string, RemoteFailure> decode_chunked_body(std::string_view bytes) {
  const auto bad = std::unexpected(RemoteFailure::InvalidResponse);
  std::string body;
  size_t at = 0;
  for (;;) {
    auto eol = find_subslice(bytes.substr(at), kCrlf);
    if (!eol) return bad;
    std::string_view line = bytes.substr(at, *eol);
    if (!is_valid_utf8(line)) return bad;
    at += *eol + 2;
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim_unicode_whitespace(line);
    if (!line.empty() && line[0] == '+') line.remove_prefix(1);
    // At most 16 hex digits, so size fits in 64 bits without overflow; "ffffffffffffffff" is the
    // largest.
    if (line.empty() || line.size() > 16) return bad;
    uint64_t size = 0;
    for (char c : line) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return bad;
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (size == 0) break;
    // The size cap comes before any arithmetic, so size + 2 below cannot overflow; for "1a" (26
    // bytes) the data plus its CRLF need 28 bytes left.
    if (size > kMaxBodyBytes || body.size() + size > kMaxBodyBytes) return bad;
    if (bytes.size() - at < size + 2) return bad;
    body.append(bytes.substr(at, size));
    at += size;
    if (bytes.substr(at, 2) != kCrlf) return bad;
    at += 2;
  }
  std::string_view rest = bytes.substr(at);
  if (rest == kCrlf) return body;
  auto end = find_subslice(rest, "\r\n\r\n");
  // The first blank line must be the last four bytes, so any data after the trailers is rejected.
  if (!end || *end + 4 != rest.size()) return bad;
  std::string_view trailers = rest.substr(0, *end);
  size_t start = 0;
  while (start <= trailers.size()) {
    size_t next = trailers.find(kCrlf, start);
    std::string_view line = trailers.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad;
    for (unsigned char c : line.substr(0, colon))
      if (!is_http_token_byte(c)) return bad;
    std::string_view value = line.substr(colon + 1);
    bool blank = true;
    for (unsigned char c : value) {
      if (c != ' ' && c != '\t') blank = false;
      if ((c < 0x20 && c != '\t') || c == 127) return bad;
    }
    if (blank) return bad;
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  return body;
}

// Parses a complete HTTP/1.1 reply. Content-Length must match the bytes after the head exactly,
// chunked is decoded, and otherwise Connection: close makes the rest the body; conflicting or
// duplicate framing headers, malformed lines or no framing give InvalidResponse.
std::expected<std::string, RemoteFailure> parse_transcribe_response(std::string_view reply) {
  const auto bad = std::unexpected(RemoteFailure::InvalidResponse);
  auto head_end = find_subslice(reply, "\r\n\r\n");
  if (!head_end) return bad;
  std::string_view head = reply.substr(0, *head_end);
  if (!is_valid_utf8(head)) return bad;
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t next = head.find(kCrlf, start);
    lines.push_back(head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  // Status line: "HTTP/1.1", a space, the code; the rest is not read.
  std::string_view status_line = lines[0];
  size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos || status_line.substr(0, sp1) != "HTTP/1.1") return bad;
  std::string_view rest = status_line.substr(sp1 + 1);
  // The code is the text up to the next space, so "HTTP/1.1 200 OK" gives 200; a missing reason
  // phrase is allowed.
  auto status = parse_u16(rest.substr(0, rest.find(' ')));
  if (!status) return bad;

  std::optional<uint64_t> content_length;
  bool chunked = false, close_delimited = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name)
      if (!is_http_token_byte(c)) return bad;
    std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
    if (value.empty()) return bad;
    if (equals_ignore_case(name, "content-length")) {
      auto n = parse_unsigned_decimal(value);
      if (!n || content_length) return bad;
      content_length = n;
    } else if (equals_ignore_case(name, "transfer-encoding")) {
      // Only a single "chunked" coding is accepted; a list such as "gzip, chunked" or a second
      // Transfer-Encoding header fails.
      if (chunked || value.find(',') != std::string_view::npos || !equals_ignore_case(trim_ascii(value), "chunked"))
        return bad;
      chunked = true;
    } else if (equals_ignore_case(name, "connection")) {
      // Each Connection header replaces the earlier one's result, so the last one decides; a
      // "close" token anywhere in its comma list sets it.
      close_delimited = false;
      for (size_t start = 0;;) {
        size_t comma = value.find(',', start);
        std::string_view item =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (equals_ignore_case(trim_ascii(item), "close")) close_delimited = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  if (content_length && chunked) return bad;
  std::string_view raw_body = reply.substr(*head_end + 4);
  std::string body;
  if (content_length) {
    if (raw_body.size() != *content_length) return bad;
    body = raw_body;
  } else if (chunked) {
    auto decoded = decode_chunked_body(raw_body);
    if (!decoded) return std::unexpected(decoded.error());
    body = std::move(*decoded);
  } else if (close_delimited) {
    body = raw_body;
  } else {
    return bad;
  }
  if (body.size() > kMaxBodyBytes) return bad;

  auto parsed = json_parse(body);
  // A 2xx status needs a JSON object whose "transcript" is a string holding something besides
  // white space; any other shape is InvalidResponse.
  if (*status >= 200 && *status <= 299) {
    if (!parsed || !parsed->is_object()) return bad;
    auto it = parsed->find("transcript");
    if (it == parsed->end() || !it->is_string()) return bad;
    const std::string& text = it->get_ref<const std::string&>();
    if (trim_unicode_whitespace(text).empty()) return bad;
    return text;
  }
  // For other statuses the body need not be JSON; only an "error" of "empty_transcript" is told
  // apart, then 408 and 504 count as time-outs and the rest as ServerError.
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == "empty_transcript")
      return std::unexpected(RemoteFailure::EmptyTranscript);
  }
  if (*status == 408 || *status == 504) return std::unexpected(RemoteFailure::TimedOut);
  return std::unexpected(RemoteFailure::ServerError);
}

// Runs validation, WAV checks, connect, upload, reply and parse in that order; cancel is checked
// first and again inside every waiting loop.
std::expected<std::string, RemoteFailure> transcribe_remotely(const RemoteRequest& request, const CancelFlag& cancel,
                                                             const RemoteLimits& limits) {
  Clock clock{limits};
  if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
  auto port = check_remote_request(request);
  if (!port) return std::unexpected(port.error());

  // O_NONBLOCK keeps open from waiting on something other than a regular file, which the fstat
  // check then rejects.
  Fd wav(::open(request.wav_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (wav.fd < 0) return std::unexpected(RemoteFailure::WavUnusable);
  struct stat st;
  if (::fstat(wav.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(RemoteFailure::WavUnusable);
  uint64_t wav_size = static_cast<uint64_t>(st.st_size);
  if (wav_size < kMinWavBytes || wav_size > kMaxWavBytes) return std::unexpected(RemoteFailure::WavUnusable);

  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return std::unexpected(RemoteFailure::Unavailable);
  if (auto c = connect_loopback(sock.fd, *port, cancel, limits, clock); !c) return std::unexpected(c.error());
  // Back to blocking calls, each bounded by the socket time-outs.
  int flags = ::fcntl(sock.fd, F_GETFL);
  // socket_timeout_ms split into seconds and microseconds: 100 gives {0, 100000} and 1500 gives
  // {1, 500000}.
  timeval tv{static_cast<time_t>(limits.socket_timeout_ms / 1000),
             static_cast<suseconds_t>((limits.socket_timeout_ms % 1000) * 1000)};
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(RemoteFailure::Unavailable);

  std::string fields = encode_form_fields(request);
  std::string closing = std::string(kCrlf) + "--" + std::string(kFormBoundary) + "--" + std::string(kCrlf);
  // Content-Length is fixed before sending, so the file part must contribute exactly wav_size
  // bytes.
  uint64_t body_length = fields.size() + wav_size + closing.size();
  std::string head = "POST /api/voice/transcribe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kFormBoundary) +
                     "\r\nContent-Length: " + std::to_string(body_length) + "\r\nConnection: close\r\n\r\n";

  uint64_t deadline = clock.now() + limits.upload_ms;
  if (auto s = send_with_deadline(sock.fd, head, cancel, deadline, clock); !s) return std::unexpected(s.error());
  if (auto s = send_with_deadline(sock.fd, fields, cancel, deadline, clock); !s) return std::unexpected(s.error());
  std::vector<char> buf(kPiece);
  // Exactly the measured size goes out, so the declared length holds even if the file grows.
  uint64_t left = wav_size;
  for (;;) {
    if (cancelled(cancel)) return std::unexpected(RemoteFailure::Cancelled);
    // Never asks for more than left, and once left reaches zero the loop ends without reading
    // again.
    ssize_t n = left == 0 ? 0 : ::read(wav.fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RemoteFailure::WavUnusable);
    if (n == 0) break;
    left -= static_cast<uint64_t>(n);
    if (auto s = send_with_deadline(sock.fd, std::string_view(buf.data(), static_cast<size_t>(n)), cancel, deadline,
                                    clock);
        !s)
      return std::unexpected(s.error());
  }
  // A file that shrank during the upload cannot fill the declared length.
  if (left != 0) return std::unexpected(RemoteFailure::WavUnusable);
  if (auto s = send_with_deadline(sock.fd, closing, cancel, deadline, clock); !s) return std::unexpected(s.error());

  // The reply gets its own reply_ms, counted from here rather than from the upload deadline.
  auto reply = receive_with_deadline(sock.fd, cancel, limits.reply_ms, clock);
  if (!reply) return std::unexpected(reply.error());
  return parse_transcribe_response(*reply);
}

}  // namespace tov::voice
