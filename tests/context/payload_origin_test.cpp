/*
 * Checks the fixed set of payload origins and the reading of the ready file that gives the payload
 * server's port as a base URL.
 */
#include "context/payload_origin.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tov {

TEST(PayloadOrigin, ExactlySixteen) {
  int count = 0;
  // Scanning ports 4700 to 4739 must match 16 times, 4712 through 4727. Matching is exact, so
  // https, localhost, a trailing '/', 'null' and empty text all fail.
  for (int port = 4700; port < 4740; ++port) count += is_payload_origin("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(count, 16);
  EXPECT_TRUE(is_payload_origin("http://127.0.0.1:4712"));
  EXPECT_TRUE(is_payload_origin("http://127.0.0.1:4727"));
  for (const char* no : {"http://127.0.0.1:4728", "https://127.0.0.1:4712", "http://localhost:4712",
                         "http://127.0.0.1:4712/", "null", ""})
    EXPECT_FALSE(is_payload_origin(no)) << no;
  auto listed = payload_origins();
  ASSERT_EQ(listed.size(), 16u);
  EXPECT_EQ(listed.front(), "http://127.0.0.1:4712");
  EXPECT_EQ(listed.back(), "http://127.0.0.1:4727");
  for (const auto& origin : listed) EXPECT_TRUE(is_payload_origin(origin)) << origin;
}

TEST(PayloadOrigin, ReadyFileGivesTheBaseUrl) {
  test::TempDir dir;
  // The text is trimmed of Unicode white space, including ideographic and no-break spaces, and the
  // digits are kept as written, so '04712' and '99999' reach the URL unchanged. Six digits, a
  // letter, empty text, invalid UTF-8 and a missing file give nothing.
  struct Case { std::optional<std::string> text; std::optional<std::string> url; } cases[] = {
      {" 4712\n", "http://127.0.0.1:4712/"},
      {"04712", "http://127.0.0.1:04712/"},
      {"99999", "http://127.0.0.1:99999/"},
      {"\xE3\x80\x80" "4713\xC2\xA0", "http://127.0.0.1:4713/"},
      {"123456", std::nullopt},
      {"47a2", std::nullopt},
      {"", std::nullopt},
      {"\xFF", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    auto path = dir / "ready";
    // Removing the file first keeps the missing-file case, which writes nothing, from seeing the
    // previous case's file.
    std::filesystem::remove(path);
    if (c.text) test::write_text(path, *c.text);
    EXPECT_EQ(read_payload_ready_file(path), c.url) << c.text.value_or("<missing>");
  }
}

TEST(PayloadOrigin, OversizedReadyFileIsNotRead) {
  test::TempDir dir;
  auto path = dir / "ready";
  // A file of a mebibyte of spaces is refused without reading, while 1000 spaces before the port
  // still read.
  test::write_text(path, std::string(1 << 20, ' ') + "4712");
  EXPECT_EQ(read_payload_ready_file(path), std::nullopt);
  test::write_text(path, std::string(1000, ' ') + "4712");
  EXPECT_EQ(read_payload_ready_file(path), "http://127.0.0.1:4712/");
}

}  // namespace tov
