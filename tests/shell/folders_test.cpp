/*
 * Checks how the shell finds its folders from the environment: resolve_home_root takes
 * TOVALMERE_HOME, then HOME plus .tovalmere, then USERPROFILE plus .tovalmere, and
 * default_space_folder and home_subfolder follow that same choice. An override puts the space
 * folder directly under it, while HOME or USERPROFILE puts it under Documents.
 * resolve_space_folder prefers TOVALMERE_BUNDLE_DIR, then the path remembered in the desktop
 * folder's workspace file, and otherwise makes the default folder and records it there. The death
 * tests check the exact message and exit code 1 when no folder can be found or made.
 */
#include "shell/folders.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tov {

TEST(Folders, HomeRootAndDefaultSpaceFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> tov_home, home, userprofile;
    std::optional<std::string> root, space;
  } cases[] = {
      {"override", "/t", "/h", std::nullopt, "/t", "/t/Tovalmere Space"},
      {"empty override counts as unset", "", "/h", std::nullopt, "/h/.tovalmere", "/h/Documents/Tovalmere Space"},
      {"non-UTF-8 override counts as unset", "/t\xFF", "/h", std::nullopt, "/h/.tovalmere",
       "/h/Documents/Tovalmere Space"},
      {"empty HOME falls to USERPROFILE", std::nullopt, "", "/u", "/u/.tovalmere", "/u/Documents/Tovalmere Space"},
      {"nothing usable", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // An empty value, or one that is not valid UTF-8, counts as unset, so "/t\xFF" falls through
    // to HOME and an empty HOME falls through to USERPROFILE.
    test::ScopedEnv a("TOVALMERE_HOME", c.tov_home), b("HOME", c.home), d("USERPROFILE", c.userprofile);
    auto root = resolve_home_root();
    // Roots are compared as strings, with nullopt standing for no root found.
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root) << c.name;
    auto space = default_space_folder();
    EXPECT_EQ(space ? std::optional<std::string>(space->string()) : std::nullopt, c.space) << c.name;
    auto diag = home_subfolder("diagnostics");
    // home_subfolder has a value exactly when a root was found.
    EXPECT_EQ(diag.has_value(), c.root.has_value()) << c.name;
  }
}

TEST(Folders, RelativeHomeRootIsMadeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::optional<std::string> tov_home, home;
    std::string root, space;
  } cases[] = {
      {"rel/home", "/h", cwd + "/rel/home", cwd + "/rel/home/Tovalmere Space"},
      {std::nullopt, "relhome", cwd + "/relhome/.tovalmere", cwd + "/relhome/Documents/Tovalmere Space"},
  };
  // A relative value is joined onto the current directory: run from /w, "rel/home" gives
  // /w/rel/home and /w/rel/home/Tovalmere Space, and HOME=relhome gives /w/relhome/.tovalmere.
  for (auto& c : cases) {
    test::ScopedEnv a("TOVALMERE_HOME", c.tov_home), b("HOME", c.home);
    EXPECT_EQ(resolve_home_root().value().string(), c.root);
    EXPECT_EQ(home_subfolder("diagnostics").value().string(), c.root + "/diagnostics");
    EXPECT_EQ(default_space_folder().value().string(), c.space);
  }
}

TEST(Folders, SpaceFolderFromBundleDirWorkspaceFileOrFirstRun) {
  test::TempDir dir;
  test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
  auto desktop = dir / "desktop";
  std::filesystem::create_directories(desktop);

  {
    test::ScopedEnv bundle("TOVALMERE_BUNDLE_DIR", std::nullopt);
    // First run: the default folder is made and remembered, without a newline.
    auto first = resolve_space_folder(desktop, default_space_folder());
    // The first call makes the default folder under TOVALMERE_HOME, and made_this_run holds that
    // path as a string.
    EXPECT_EQ(first.path, dir / "Tovalmere Space");
    EXPECT_TRUE(std::filesystem::is_directory(first.path));
    EXPECT_EQ(first.made_this_run.value(), (dir / "Tovalmere Space").string());
    // The workspace file holds the bare path, with no trailing newline.
    EXPECT_EQ(test::read_text(desktop / "workspace"), (dir / "Tovalmere Space").string());
    // Second run: read back, not made again.
    auto second = resolve_space_folder(desktop, default_space_folder());
    // The second call reads the remembered path back, and made_this_run stays empty because
    // nothing was created.
    EXPECT_EQ(second.path, first.path);
    EXPECT_FALSE(second.made_this_run.has_value());
    // White space around the remembered path goes.
    test::write_text(desktop / "workspace", "   /somewhere/else\n");
    // The spaces and the newline are stripped, and the remembered path is used even though it does
    // not exist.
    EXPECT_EQ(resolve_space_folder(desktop, default_space_folder()).path, "/somewhere/else");
  }
  {
    // TOVALMERE_BUNDLE_DIR wins over the remembered path; nothing is made and the workspace file
    // keeps its text.
    test::ScopedEnv bundle("TOVALMERE_BUNDLE_DIR", "/bundle/dir");
    test::write_text(desktop / "workspace", "/remembered");
    auto r = resolve_space_folder(desktop, default_space_folder());
    EXPECT_EQ(r.path, "/bundle/dir");
    EXPECT_FALSE(r.made_this_run.has_value());
    EXPECT_EQ(test::read_text(desktop / "workspace"), "/remembered");
  }
}

TEST(Folders, EmptyOrUnreadableWorkspaceCountsAsAbsentAndIsReplacedWhole) {
  // Each value counts as absent: empty, white space only, and bytes that are not valid UTF-8.
  for (std::string value : {std::string(), std::string(" \n "), std::string("/x\xff")}) {
    test::TempDir dir;
    test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
    test::ScopedEnv bundle("TOVALMERE_BUNDLE_DIR", std::nullopt);
    auto desktop = dir / "desktop";
    std::filesystem::create_directories(desktop);
    // A second name for the old file shows whether it was rewritten in place.
    test::write_text(dir / "old-workspace", value);
    // The hard link gives the workspace file a second name; rewriting it in place would change
    // old-workspace as well.
    std::filesystem::create_hard_link(dir / "old-workspace", desktop / "workspace");
    auto r = resolve_space_folder(desktop, default_space_folder());
    EXPECT_EQ(r.path, dir / "Tovalmere Space");
    EXPECT_TRUE(r.made_this_run.has_value());
    EXPECT_EQ(test::read_text(desktop / "workspace"), (dir / "Tovalmere Space").string());
    // old-workspace keeps its text, so the new workspace is a separate file that replaced the
    // link.
    EXPECT_EQ(test::read_text(dir / "old-workspace"), value);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(desktop)) names.push_back(e.path().filename().string());
    // Only workspace is left in the desktop folder, so no temporary file from the rewrite remains.
    EXPECT_EQ(names, std::vector<std::string>{"workspace"});
  }
}

TEST(Folders, OversizedWorkspaceCountsAsAbsent) {
  test::TempDir dir;
  test::ScopedEnv home("TOVALMERE_HOME", dir.path().string());
  test::ScopedEnv bundle("TOVALMERE_BUNDLE_DIR", std::nullopt);
  auto desktop = dir / "desktop";
  std::filesystem::create_directories(desktop);
  // A path followed by a mebibyte of spaces is treated as absent, and the default folder is used
  // instead.
  test::write_text(desktop / "workspace", "/remembered" + std::string(1 << 20, ' '));
  EXPECT_EQ(resolve_space_folder(desktop, default_space_folder()).path, dir / "Tovalmere Space");
}

TEST(FoldersDeathTest, FatalWhenNothingCanBeResolved) {
  test::TempDir dir;
  test::ScopedEnv bundle("TOVALMERE_BUNDLE_DIR", std::nullopt);
  {
    test::ScopedEnv a("TOVALMERE_HOME", std::nullopt), b("HOME", std::nullopt), c("USERPROFILE", std::nullopt);
    // With no home variable set, each resolver prints its own single line and exits with code 1.
    EXPECT_EXIT(resolve_desktop_folder(), testing::ExitedWithCode(1), "^There is no home folder\n$");
    EXPECT_EXIT(resolve_space_folder(dir.path(), std::nullopt), testing::ExitedWithCode(1),
                "^There is no home folder to make one in\n$");
  }
  test::ScopedEnv a("TOVALMERE_HOME", dir.path().string());
  test::write_text(dir / "blocker", "x");
  // A regular file sits where a parent folder is needed, so the folder cannot be made; the system
  // error follows the colon.
  EXPECT_EXIT(resolve_space_folder(dir.path(), dir / "blocker" / "Space"), testing::ExitedWithCode(1),
              "^The folder for your pages could not be made: .*\n$");
  // The same line lands in launch.txt.
  EXPECT_NE(test::read_text(dir / "diagnostics" / "launch.txt").find("The folder for your pages could not be made: "),
            std::string::npos);
}

}  // namespace tov
