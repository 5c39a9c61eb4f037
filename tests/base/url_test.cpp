/*
 * Checks origin serialisation and address splitting. origin_of_url_text returns the origin text,
 * 'null' for an opaque origin, or empty text when parsing fails. parse_url returns the parts, with
 * host, port, query and fragment optional.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace tov {

TEST(Url, OriginSerialisation) {
  // For special schemes the port loses leading zeros and its default value, case folds,
  // credentials drop, and short or hex IPv4 forms expand. Other schemes, file and data give
  // 'null', and blob takes the origin of the address inside it. A port above 65535 or an octet
  // above 255 fails to parse.
  struct Case { const char* url; const char* origin; } cases[] = {
      {"http://127.0.0.1:4712/settings?x=1#top", "http://127.0.0.1:4712"},
      {"http://127.0.0.1:04712/", "http://127.0.0.1:4712"},  // leading zeros in the port
      {"HTTP://LOCALHOST:80/", "http://localhost"},          // default port dropped, case folded
      {"https://example.com:443", "https://example.com"},
      {"http://user:pw@127.0.0.1:4713/a", "http://127.0.0.1:4713"},
      {"http://127.1:4712/", "http://127.0.0.1:4712"},       // IPv4 shorthand
      {"http://0x7f.0.0.1:4712/", "http://127.0.0.1:4712"},
      {"http://[::1]:14664/", "http://[::1]:14664"},
      {"orbel://localhost/index.html", "null"},              // not a special scheme: opaque
      {"file:///tmp/x", "null"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"blob:http://127.0.0.1:4712/uuid", "http://127.0.0.1:4712"},
      {"blob:orbel://localhost/uuid", "null"},
      {"not a url", ""},
      {"http://127.0.0.1:99999/", ""},
      {"http://256.0.0.1/", ""},
  };
  for (auto& c : cases) EXPECT_EQ(origin_of_url_text(c.url), c.origin) << c.url;
}

TEST(Url, PartsOfAnAddress) {
  auto u = parse_url("http://127.0.0.2:14664/abcdefghijklmnopqrstuvwxyzABCDEF/x?q#f").value();
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host.value(), "127.0.0.2");
  EXPECT_EQ(u.port.value(), 14664);
  EXPECT_EQ(u.path, "/abcdefghijklmnopqrstuvwxyzABCDEF/x");
  EXPECT_EQ(u.query.value(), "q");
  EXPECT_EQ(u.fragment.value(), "f");
  // A host address with no path gets '/'.
  EXPECT_EQ(parse_url("http://a.example").value().path, "/");
  auto m = parse_url("mailto:someone@example.com").value();
  EXPECT_EQ(m.scheme, "mailto");
  // mailto has no authority part, so it has no host.
  EXPECT_FALSE(m.host.has_value());
}

}  // namespace tov
