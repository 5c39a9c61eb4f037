// The example payload server on its own: a request it cannot make sense of is
// answered with an error and never ends the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_env.h"

namespace tov {
namespace {

namespace fs = std::filesystem;

// One request over a fresh connection; the status code, or 0 when none came.
int status_of(int port, const std::string& target) {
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
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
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
  opts.env = {{"TOVALMERE_DESKTOP_READY_FILE", ready.string()},
              {"TOVALMERE_DESKTOP_PORT_BASE", std::to_string(base)},
              {"TOVALMERE_DESKTOP_PORT_COUNT", "16"},
              {"TOVALMERE_EXAMPLE_REPORTS", std::nullopt}};
  test::Spawned server({"node", (fs::path(TOVALMERE_SOURCE_DIR) / "examples/payload/launch-server.mjs").string()},
                       opts);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }, std::chrono::milliseconds(20000)));
  int port = std::atoi(test::read_text(ready).c_str());
  ASSERT_GE(port, base);
  ASSERT_EQ(status_of(port, "/index.html"), 200);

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

TEST(ExamplePayload, TheHomeTourLinksLeadSomewhere) {
  const fs::path pages = fs::path(TOVALMERE_SOURCE_DIR) / "examples/payload/pages";
  std::string home = test::read_text(pages / "index.html");
  // Settings and back, a download, a link that opens outside; the diagnostics stay.
  for (const char* want : {"href=\"/settings?section=general\"", "href=\"/files/welcome-notes.txt\" download=",
                           "href=\"https://example.org/\"", "id=\"app\"", "id=\"chrome\"", "id=\"voice\""})
    EXPECT_NE(home.find(want), std::string::npos) << want;
  EXPECT_NE(test::read_text(pages / "settings.html").find("href=\"/\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(pages / "files/welcome-notes.txt"));
}

}  // namespace
}  // namespace tov
