/*
 * Checks the main window's navigation rules: which addresses stay, open outside or are refused,
 * when opening outside needs a person's gesture, which downloads are admitted, and how a
 * download's folder and free file name are chosen from the environment.
 */
#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tov {

TEST(NavigationPolicy, Classification) {
  using V = NavigationVerdict;
  // The [::1] port needs a first path segment of exactly 32 characters. Thirty-one a's plus a dot
  // is also 32 characters yet still goes outside, so the characters count as well as the length.
  const std::string token32(32, 'a');
  struct Case { std::string url; V verdict; } cases[] = {
      {"http://127.0.0.1:4712/anything", V::Stay},
      {"http://127.0.0.1:4711/", V::OpenOutside},
      {"https://127.0.0.1:4712/", V::OpenOutside},
      {"orbel://localhost/index.html", V::Stay},
      {"http://orbel.localhost:1234/x", V::Stay},
      {"orbel://other/", V::Refuse},
      {"http://127.0.0.2:14664/", V::Stay},
      {"http://[::1]:14695/" + token32, V::Stay},
      {"http://[::1]:14695/" + token32 + "/more?q#f", V::Stay},
      {"http://[::1]:14695/" + std::string(31, 'a'), V::OpenOutside},
      {"http://[::1]:14695/" + std::string(33, 'a'), V::OpenOutside},
      {"http://[::1]:14695/" + std::string(31, 'a') + ".", V::OpenOutside},
      {"http://127.0.0.2:14696/", V::OpenOutside},
      {"http://127.0.0.2:14663/", V::OpenOutside},
      {"http://127.0.0.2/", V::OpenOutside},
      {"mailto:someone@example.com", V::OpenOutside},
      {"tel:+15551234", V::OpenOutside},
      {"file:///etc/passwd", V::Refuse},
      {"data:text/html,hi", V::Refuse},
      {"javascript:alert(1)", V::Refuse},
      {"tovalmere-voice://localhost/audio/token", V::Refuse},
      {"blob:http://127.0.0.1:4712/uuid", V::Stay},
  };
  for (auto& c : cases) EXPECT_EQ(classify_navigation(parse_url(c.url).value()), c.verdict) << c.url;
}

TEST(NavigationPolicy, OutsideOpeningNeedsAPersonsGesture) {
  std::vector<std::string> opened, loaded;
  // The hook records addresses instead of opening them and captures locals by reference, so it is
  // reset to null before the test ends.
  set_system_opener([&](const std::string& u) { opened.push_back(u); });
  MainWindowOps ops{[&](const std::string& u) { loaded.push_back(u); }};

  // True means the main window loads the address itself; here only the staying address gets true,
  // whatever the gesture.
  EXPECT_TRUE(handle_main_navigation("http://127.0.0.1:4712/x", false));
  EXPECT_FALSE(handle_main_navigation("https://example.com/a?b", true));
  EXPECT_FALSE(handle_main_navigation("https://example.com/scripted", false));
  EXPECT_FALSE(handle_main_navigation("file:///etc/passwd", true));
  EXPECT_FALSE(handle_main_navigation("not a url", true));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a?b"});

  // A staying address without a gesture loads in the main window through ops, while outside
  // addresses still need a gesture to reach the opener.
  opened.clear();
  handle_main_new_window("http://127.0.0.2:14664/", true, ops);        // token page: nothing at all
  handle_main_new_window("http://127.0.0.1:4713/page", false, ops);    // loads in the main window
  handle_main_new_window("https://example.com/", true, ops);           // opens outside
  handle_main_new_window("https://example.com/popup", false, ops);     // script's window.open: nothing
  EXPECT_EQ(loaded, std::vector<std::string>{"http://127.0.0.1:4713/page"});
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
  set_system_opener(nullptr);
}

TEST(NavigationPolicy, DownloadAdmission) {
  // Admitted are staying origins and blobs of them; refused are a blob with a null origin, a bare
  // blob: and any outside address.
  struct Case { const char* url; bool admitted; } cases[] = {
      {"http://127.0.0.1:4712/export.zip", true},
      {"blob:http://127.0.0.1:4712/5f0c", true},
      {"blob:http://[::1]:14670/x", true},
      {"blob:null/5f0c", false},
      {"http://127.0.0.2:14664/", true},
      {"https://example.com/file.pdf", false},
      {"blob:", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_download_admitted(c.url), c.admitted) << c.url;
}

TEST(NavigationPolicy, DownloadNames) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_DOWNLOAD_DIR", (dir / "dl").string());
  const std::string url = "http://127.0.0.1:4712/f";
  // Writing each chosen file forces the next call with that name to find a free one; only the
  // proposed path's file name counts, never its /tmp/webkit folder.
  auto take = [&](const std::string& proposed) {
    auto p = choose_download_destination(url, std::filesystem::path("/tmp/webkit") / proposed).value();
    test::write_text(p, "x");
    return p.filename().string();
  };
  // The number goes before the last extension, so archive.tar.gz gives archive.tar (2).gz, while a
  // name that starts with a dot, like .env, takes the number at its end.
  struct Case { std::string name, first, second; } cases[] = {
      {"report.pdf", "report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"},
      {".env", ".env", ".env (2)"},
      {"notes.", "notes.", "notes (2)."},
      {"plain", "plain", "plain (2)"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(take(c.name), c.first);
    EXPECT_EQ(take(c.name), c.second);
  }
  EXPECT_EQ(take("report.pdf"), "report (3).pdf");
  // No usable name: "File", then "File (2)"; never a path outside the folder.
  EXPECT_EQ(choose_download_destination(url, "/tmp/webkit/").value(), dir / "dl" / "File");
  EXPECT_EQ(choose_download_destination(url, "..").value(), dir / "dl" / "File");
  EXPECT_EQ(choose_download_destination(url, ".").value(), dir / "dl" / "File");
  test::write_text(dir / "dl" / "File", "x");
  EXPECT_EQ(choose_download_destination(url, "/tmp/webkit/").value(), dir / "dl" / "File (2)");
  EXPECT_FALSE(choose_download_destination("https://example.com/x", "/tmp/x").has_value());
}

TEST(NavigationPolicy, DownloadsFolderFromTheEnvironment) {
  // Empty XDG_DOWNLOAD_DIR and HOME are passed over, so USERPROFILE with Downloads appended is
  // used.
  test::ScopedEnv xdg("XDG_DOWNLOAD_DIR", ""), home("HOME", ""), up("USERPROFILE", "/users/u");
  EXPECT_EQ(downloads_folder().value(), "/users/u/Downloads");
  test::ScopedEnv up2("USERPROFILE", std::nullopt);
  EXPECT_FALSE(downloads_folder().has_value());
  // With no folder nothing is written anywhere.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(choose_download_destination("http://127.0.0.1:4712/f", "/tmp/p.bin").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "The download was refused: there is no downloads folder.\n");
}

TEST(NavigationPolicy, ADownloadsFolderThatCannotBeMadeRefusesTheDownload) {
  test::TempDir dir;
  test::write_text(dir / "Downloads", "a file where the folder should be");
  // With XDG_DOWNLOAD_DIR unset the folder is HOME/Downloads, and the plain file already there
  // blocks its creation.
  test::ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt), home("HOME", dir.path().string());
  testing::internal::CaptureStderr();
  auto destination = choose_download_destination("http://127.0.0.1:4712/f", dir.path() / "report.pdf");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(destination.has_value());
  EXPECT_EQ(err.rfind("The download was refused: the downloads folder " + (dir / "Downloads").string() +
                          " could not be made: ", 0), 0u) << err;
  EXPECT_EQ(test::read_text(dir / "Downloads"), "a file where the folder should be");
  EXPECT_FALSE(std::filesystem::exists(dir / "report.pdf"));
}

}  // namespace tov
