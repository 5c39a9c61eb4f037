/*
 * Tests the Space index editor, which rewrites only the projects list in a document's front
 * matter. `edited_space_document` does the edit, `write_space_project_entry` renders one entry's
 * lines, and `prepare_space_document` writes `index.md` into a folder. The `edit` helper always
 * passes the two projects built from `kProjects`, so every expected text is put together from
 * `main_entry` and `guide_entry`. The cases cover blank input, missing fences, inline lists, stale
 * or repeated entries, CR LF endings and escaping. The file cases check that an unchanged document
 * is never rewritten.
 */
#include "shell/space_document.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tov {
namespace {

// These are the fixed inputs for every edit: the folder path becomes the read-write main project
// and the guide path becomes the read-only guide project, as the two entry helpers spell out.
const auto kProjects = default_space_projects("/home/u/Documents/Tovalmere Space", "/app/payload/guide");

// `eol` goes before each newline, so passing "\r" gives CR LF on every line of the entry for the
// CR LF case, while the default gives plain LF.
std::string main_entry(const std::string& eol = "") {
  return "  - id: p_desktop_main" + eol + "\n    slug: main" + eol + "\n    name: My work" + eol +
         "\n    path: \"/home/u/Documents/Tovalmere Space\"" + eol + "\n    mode: read-write" + eol + "\n";
}
std::string guide_entry(const std::string& eol = "") {
  return "  - id: p_desktop_guide" + eol + "\n    slug: how-to" + eol + "\n    name: Guide" + eol +
         "\n    path: \"/app/payload/guide\"" + eol + "\n    mode: read-only" + eol + "\n";
}

// An empty result means the editor declined to touch the text rather than produce a guess.
std::optional<std::string> edit(const std::string& text) { return edited_space_document(text, kProjects); }

}  // namespace

TEST(SpaceDocument, DefaultDocumentForMissingOrBlankText) {
  // The default text has full front matter with main before guide, followed by a heading and a
  // single body line.
  std::string expected = "---\ntype: Space\ntitle: Personal\nicon: \xF0\x9F\x8F\xA0\nprojects:\n" + main_entry() +
                         guide_entry() +
                         "---\n\n# Personal\n\nThe guide shipped with this app, and the folder you chose.\n";
  EXPECT_EQ(edited_space_document(std::nullopt, kProjects).value(), expected);
  // Text made only of whitespace counts as no text at all, not as a document that lacks its
  // opening fence.
  EXPECT_EQ(edit("  \n\n \n").value(), expected);
}

TEST(SpaceDocument, EditsOnlyTheProjectsList) {
  // `out` is nullopt where the editor must refuse. In the first case the stale main entry is
  // rewritten in place, the user's entry is kept as it stands, and the two guide items collapse
  // into a single rewritten guide entry. The bare-dash case shows that an id missing from the list
  // is appended after the items already there.
  struct Case { const char* name; std::string in; std::optional<std::string> out; } cases[] = {
      {"old path, user project, guide twice",
       "---\ntitle: T\nprojects:\n  - id: p_desktop_main\n    path: \"/old\"\n  - id: mine\n    path: \"/x\"\n"
       "  - id: p_desktop_guide\n  - id: p_desktop_guide\n    extra: 1\n---\nbody\n",
       "---\ntitle: T\nprojects:\n" + main_entry() + "  - id: mine\n    path: \"/x\"\n" + guide_entry() + "---\nbody\n"},
      {"list without our ids gets both appended",
       "---\nprojects:\n  - id: a\n---\n", "---\nprojects:\n  - id: a\n" + main_entry() + guide_entry() + "---\n"},
      {"[] becomes the list", "---\nprojects: []\nz: 1\n---\n",
       "---\nprojects:\n" + main_entry() + guide_entry() + "z: 1\n---\n"},
      {"inline list is left alone", "---\nprojects: [a, b]\n---\n", std::nullopt},
      {"missing key goes before the closing fence", "---\nb: 2\na: 1\n---\n# x",
       "---\nb: 2\na: 1\nprojects:\n" + main_entry() + guide_entry() + "---\n# x"},
      {"indented key is not the key", "---\n  projects:\n---\n",
       "---\n  projects:\nprojects:\n" + main_entry() + guide_entry() + "---\n"},
      {"no opening fence", "title: x\n---\n", std::nullopt},
      {"never closed", "---\ntitle: x\n", std::nullopt},
      {"bare dash item with quoted id",
       "---\nprojects:\n  -\n      id: 'p_desktop_guide'\n---\n",
       "---\nprojects:\n" + guide_entry() + main_entry() + "---\n"},
      {"CR LF kept on every line, new ones included", "---\r\nt: 1\r\n---\r\n",
       "---\r\nt: 1\r\nprojects:\r\n" + main_entry("\r") + guide_entry("\r") + "---\r\n"},
  };
  for (auto& c : cases) {
    auto got = edit(c.in);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // `value_or` keeps a refusal from throwing, so it shows up as a mismatch labelled with the
      // case name.
      EXPECT_EQ(got.value_or("<none>"), *c.out) << c.name;
    }
  }
}

TEST(SpaceDocument, PathsAreEscapedJsonAndInvalidBytesReplaced) {
  // `entry[3]` is the path line, following the id, slug, name, path and mode order seen in
  // `main_entry`.
  auto entry = write_space_project_entry({"p", "s", "n", "/a \"b\"\\c\xFF", "read-only"});
  // Quotes and backslashes are backslash-escaped as in a JSON string, and the trailing byte that
  // is not UTF-8 is replaced rather than copied through.
  EXPECT_EQ(entry[3], "    path: \"/a \\\"b\\\"\\\\c\xEF\xBF\xBD\"");
}

TEST(SpaceDocument, PrepareWritesOnlyWhenTheTextChanges) {
  test::TempDir dir;
  auto folder = dir / "desktop" / "space-orbel";
  // The folders are missing, so they are created and `index.md` is written from no text, which
  // gives the default document.
  ASSERT_TRUE(prepare_space_document(folder, "/s", "/g"));
  auto first = test::read_text(folder / "index.md");
  EXPECT_EQ(first.back(), '\n');
  // A second run finds nothing to change and leaves the file's time alone.
  auto before = std::filesystem::last_write_time(folder / "index.md");
  // Backdating by an hour makes any rewrite visible even on file systems with coarse timestamps,
  // because a write would move the time forward past `old`.
  std::filesystem::last_write_time(folder / "index.md", before - std::chrono::hours(1));
  auto old = std::filesystem::last_write_time(folder / "index.md");
  ASSERT_TRUE(prepare_space_document(folder, "/s", "/g"));
  EXPECT_EQ(std::filesystem::last_write_time(folder / "index.md"), old);
  // Bytes that are not UTF-8 count as no text.
  test::write_text(folder / "index.md", "\xFF\xFE");
  // Invalid UTF-8 is replaced outright by the same document the first run produced; it is not
  // edited.
  ASSERT_TRUE(prepare_space_document(folder, "/s", "/g"));
  EXPECT_EQ(test::read_text(folder / "index.md"), first);
  // A document without a final newline keeps having none.
  test::write_text(folder / "index.md", "---\nprojects:\n---");
  ASSERT_TRUE(prepare_space_document(folder, "/s", "/g"));
  EXPECT_NE(test::read_text(folder / "index.md").back(), '\n');
}

TEST(SpaceDocument, UnmakeableFolderIsAnError) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  // A regular file stands where a parent folder must go, so the folder cannot be made and the call
  // returns false instead of throwing.
  EXPECT_FALSE(prepare_space_document(dir / "file" / "space-orbel", "/s", "/g"));
}

}  // namespace tov
