// The example payload server on its own: a request it cannot make sense of is
// answered with an error and never ends the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_env.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

// One request over a fresh connection; the status code, or 0 when none came.
int status_of(int port, const std::string& target) {
  // SOCK_CLOEXEC keeps the socket out of spawned processes, and the five-second receive timeout
  // bounds the read so a silent server yields 0 rather than a hang.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close asks the server to end the connection after its one reply.
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      // Only the start of the reply is read, enough for the status line.
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // More than 12 bytes covers "HTTP/1.1 " and a three-digit code; atoi stops at the space
      // after the code, so "HTTP/1.1 404 Not Found" gives 404.
      if (n > 12 && std::string_view(buf, 9) == "HTTP/1.1 ") status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

TEST(ExamplePayload, MalformedPathsAreRefusedAndTheServerKeepsServing) {
  test::TempDir dir;
  fs::path ready = dir / "ready";
  // A port range of this test's own, away from the app's.
  int base = 30000 + static_cast<int>(::getpid() % 2000) * 16;
  test::RunOptions opts;
  // The server is told where to write its ready file and which 16 ports it may take, starting at
  // base.
  opts.env = {{"TOVALMERE_DESKTOP_READY_FILE", ready.string()},
              {"TOVALMERE_DESKTOP_PORT_BASE", std::to_string(base)},
              {"TOVALMERE_DESKTOP_PORT_COUNT", "16"},
              {"TOVALMERE_EXAMPLE_REPORTS", std::nullopt}};
  test::Spawned server({"node", (fs::path(TOVALMERE_SOURCE_DIR) / "examples/payload/launch-server.mjs").string()},
                       opts);
  // The ready file appearing, within 20 seconds, is the only sign that the server is listening; it
  // holds the port the server chose.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }, std::chrono::milliseconds(20000)));
  int port = std::atoi(test::read_text(ready).c_str());
  // The chosen port must be at or above base, inside the range given.
  ASSERT_GE(port, base);
  ASSERT_EQ(status_of(port, "/index.html"), 200);

  // Each target is paired with its expected status; after each one the server must still be
  // running and still answer index.html with 200.
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/%", 400},
      {"/%E0%A4%A", 400},
      {"/index.html%00", 400},
      {"/..%2f..%2fetc%2fpasswd", 403},
      {"/missing.html", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(port, c.target), c.status) << c.target;
    EXPECT_TRUE(server.running()) << "after " << c.target;
    EXPECT_EQ(status_of(port, "/index.html"), 200) << "after " << c.target;
  }
}

// Reads the page files straight from the source tree; no server is started.
TEST(ExamplePayload, TheHomeTourLinksLeadSomewhere) {
  const fs::path pages = fs::path(TOVALMERE_SOURCE_DIR) / "examples/payload/pages";
  std::string home = test::read_text(pages / "index.html");
  // Settings and back, a download, a link that opens outside; the diagnostics stay.
  for (const char* want : {"href=\"/settings?section=general\"", "href=\"/files/welcome-notes.txt\" download=",
                           "href=\"https://example.org/\"", "id=\"app\"", "id=\"chrome\"", "id=\"voice\""})
    EXPECT_NE(home.find(want), std::string::npos) << want;
  // The settings page must link back to the home page.
  EXPECT_NE(test::read_text(pages / "settings.html").find("href=\"/\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(pages / "files/welcome-notes.txt"));
}

// A stopped server takes the transcription tool it started with it, and the
// recording it handed that tool.
TEST(ExamplePayload, AStoppedServerEndsItsRunningTranscriptionTool) {
  test::TempDir dir;
  fs::path ready = dir / "ready";
  fs::path record = dir / "tool";
  // The script writes its pid and its second argument to a .tmp file and renames it, so the record
  // never appears half written; exec sleep keeps that same pid alive for ten minutes.
  fs::path tool = dir / "slow-tool";
  // Says who it is and which file it was given, then never finishes.
  test::write_text(tool, "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$2\" > '" + record.string() + ".tmp'\nmv '" +
                             record.string() + ".tmp' '" + record.string() + "'\nexec sleep 600\n");
  // owner_all gives the owner execute permission, so the server can run the script.
  fs::permissions(tool, fs::perms::owner_all);
  // Ports come in blocks of 16 chosen by pid: pid 12345 gives 12345 % 2000 = 345 and base 30000 +
  // 345 * 16 = 35520, covering ports 35520 to 35535.
  int base = 30000 + static_cast<int>(::getpid() % 2000) * 16;
  test::RunOptions opts;
  opts.env = {{"TOVALMERE_DESKTOP_READY_FILE", ready.string()},
              {"TOVALMERE_DESKTOP_PORT_BASE", std::to_string(base)},
              {"TOVALMERE_DESKTOP_PORT_COUNT", "16"},
              {"TOVALMERE_EXAMPLE_POCKETSPHINX", tool.string()},
              {"TOVALMERE_EXAMPLE_REPORTS", std::nullopt}};
  test::Spawned server({"node", (fs::path(TOVALMERE_SOURCE_DIR) / "examples/payload/launch-server.mjs").string()},
                       opts);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }, std::chrono::milliseconds(20000)));
  int port = std::atoi(test::read_text(ready).c_str());

  // The uploaded file is 64 bytes that begin with RIFF, sent as the only part of a multipart form.
  std::string wav = "RIFF" + std::string(60, '\0');
  std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--b0undary--\r\n";
  // Content-Length is the exact body size, so the server can read the whole form before handing
  // the file on.
  std::string request = "POST /api/voice/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The connection stays open, so the transcription request is still in progress when the server
  // is stopped.
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }, std::chrono::milliseconds(20000)))
      << "the tool never started";
  std::istringstream seen(test::read_text(record));
  pid_t tool_pid = -1;
  std::string recording;
  // Reads back the tool's pid and the path of the recording it was given.
  seen >> tool_pid >> recording;
  ASSERT_GT(tool_pid, 0);
  ASSERT_TRUE(fs::exists(recording));

  // A SIGTERM stop must end with exit code 0; on failure the server's standard error is printed.
  auto stopped = server.stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // Node ends it on its way out; the bound only covers a loaded machine.
  EXPECT_TRUE(test::wait_until([&] { return test::process_ended(tool_pid); }, std::chrono::milliseconds(10000)));
  // The recording handed to the tool is gone once the server has stopped.
  EXPECT_FALSE(fs::exists(recording));
  // Kills a tool that is still alive, so a failed run leaves no ten-minute sleep behind.
  if (!test::process_ended(tool_pid)) ::kill(tool_pid, SIGKILL);
  ::close(fd);
}

}  // namespace
}  // namespace tov
