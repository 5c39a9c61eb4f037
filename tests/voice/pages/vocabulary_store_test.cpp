/*
 * Tests the Markdown vocabulary page store. read_vocabulary creates a missing page from
 * kVocabularySeed and parses its two-column table into entries with row ids. add_vocabulary_entry
 * and replace_vocabulary_entries rewrite only the table rows, and they are refused when the
 * caller's revision, the SHA-256 hex of the file bytes, no longer matches. The parse, row id, cell
 * and render helpers are checked as pure functions. The write tests use a temporary folder, with
 * file calls hooked through ScopedHistoryFs to edit the page mid-write or slow renames.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "voice/pages/page_store_test_util.h"
#include "base/format.h"
#include "base/sha256.h"
#include "voice/pages/vocabulary_store.h"
#include "voice/voice_test_util.h"

namespace tov::voice {
namespace {

using testing::folder_names;
using testing::HookedFs;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Kind = VocabularyError::Kind;
using Rows = std::vector<VocabularyRow>;

// The seed page's revision; a check below shows it equals sha256_hex of kVocabularySeed, the same
// digest each write returns for the bytes it leaves.
constexpr std::string_view kSeedRevision = "e095d357cae49d7190561d6b532ad354fa64f77bed2f4b43f26617689eba45df";

// Wraps rows in a page with front matter, the header and the separator.
std::string table(std::string_view rows) {
  return "---\ntype: Page\n---\n\n| Spoken | Replacement |\n| --- | --- |\n" + std::string(rows);
}

// Reading a missing path creates its parent folders and writes the seed byte for byte, leaving no
// other file beside the page.
TEST(VocabularyStoreTest, MissingPageIsCreatedFromTheSeed) {
  TempDir dir;
  fs::path path = dir.path() / "home" / "voice-history" / "vocabulary.md";
  auto doc = read_vocabulary(path);
  ASSERT_TRUE(doc);
  EXPECT_EQ(kVocabularySeed.size(), 85u);
  EXPECT_EQ(read_bytes(path), kVocabularySeed);
  EXPECT_EQ(doc->revision, kSeedRevision);
  EXPECT_EQ(doc->revision, sha256_hex(kVocabularySeed));
  EXPECT_TRUE(doc->entries.empty());
  EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"vocabulary.md"});
  // An existing page is never replaced by the seed.
  std::string mine = table("| a | b |\n");
  write_bytes(path, mine);
  auto again = read_vocabulary(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_bytes(path), mine);
  ASSERT_EQ(again->entries.size(), 1u);
  // Row ids are "row-" plus the one-based row position.
  EXPECT_EQ(again->entries[0], (VocabularyEntry{"row-1", "a", "b"}));
}

// Rows start right after the separator and end at the first line that isn't a row; a later header
// line makes the page invalid. A row must begin with a bar at column zero, hold exactly two cells
// with one space on each side of every bar, and end on its last bar. In a cell, "\|" gives a bar
// and "\\" a backslash, while a backslash before anything else stays as written. The header and
// separator may be indented, and CRLF lines are read.
TEST(VocabularyStoreTest, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Rows> rows;  // nothing: invalid
  } cases[] = {
      {"seed", std::string(kVocabularySeed), Rows{}},
      {"two rows", table("| wifi | Wi-Fi |\n| new york | NYC |\n"), Rows{{"wifi", "Wi-Fi"}, {"new york", "NYC"}}},
      {"escapes", table("| a\\|b\\\\ | c\\d\\ |\n"), Rows{{"a|b\\", "c\\d\\"}}},
      {"empty cells", table("|  |  |\n"), Rows{{"", ""}}},
      {"table without front matter", "| Spoken | Replacement |\n| --- | --- |\n| x | y |",
       Rows{{"x", "y"}}},
      {"indented header and separator", "  | Spoken | Replacement |  \n\t| --- | --- |\n| x | y |\n",
       Rows{{"x", "y"}}},
      {"crlf", "| Spoken | Replacement |\r\n| --- | --- |\r\n| x | y |\r\n", Rows{{"x", "y"}}},
      {"free text after the table", table("| x | y |\n\n| not | a row |\n"), Rows{{"x", "y"}}},
      {"unicode cells", table("| stra\xC3\x9F" "e | Stra\xC3\x9F" "e |\n"),
       Rows{{"stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"}}},
      {"no header", "---\ntype: Page\n---\n", std::nullopt},
      {"second header", table("| x | y |\n\n| Spoken | Replacement |\n"), std::nullopt},
      {"no separator", "| Spoken | Replacement |\n| x | y |\n", std::nullopt},
      {"header on the last line", "| Spoken | Replacement |", std::nullopt},
      {"space before the first bar", table(" | x | y |\n"), std::nullopt},
      {"three cells", table("| a | b | c |\n"), std::nullopt},
      {"trailing space after the last bar", table("| x | y | \n"), std::nullopt},
      {"one cell", table("| x |\n"), std::nullopt},
      {"no space around the separating bar", table("| x| y |\n"), std::nullopt},
      {"white space inside a cell edge", table("| x  | y |\n"), std::nullopt},
      {"too short", table("| |\n"), std::nullopt},
      {"not utf-8", table("| \xFF | y |\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_vocabulary_rows(c.text);
    ASSERT_EQ(r.has_value(), c.rows.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(*r, *c.rows) << c.name;
    } else {
      // Every table failure reports Invalid; InvalidCell belongs to values refused on write.
      EXPECT_EQ(r.error().kind, Kind::Invalid) << c.name;
    }
  }
}

// parse_row_id returns the zero-based index of "row-N", so "row-42" gives 41. Leading zeros and
// one '+' are accepted. Zero, a lone sign, a minus, extra text, a space, a capital R or a number
// past 64 bits report NoSuchRow.
TEST(VocabularyStoreTest, RowIds) {
  struct Case {
    std::string_view id;
    std::optional<size_t> index;
  } cases[] = {
      {"row-1", 0},
      {"row-01", 0},
      {"row-+1", 0},
      {"row-42", 41},
      {"row-18446744073709551615", 18446744073709551614ull},
      {"row-0", std::nullopt},
      {"row-", std::nullopt},
      {"row-+", std::nullopt},
      {"row--1", std::nullopt},
      {"row-1a", std::nullopt},
      {"row- 1", std::nullopt},
      {"Row-1", std::nullopt},
      {"row-18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_row_id(c.id);
    ASSERT_EQ(r.has_value(), c.index.has_value()) << c.id;
    if (r) {
      EXPECT_EQ(*r, *c.index) << c.id;
    } else {
      EXPECT_EQ(r.error().kind, Kind::NoSuchRow) << c.id;
    }
  }
}

// Each backslash and each bar gets a backslash in front, so "\|" becomes "\\\|". A value is
// refused if it has leading or trailing white space (including a no-break space), a line break, or
// bytes that aren't UTF-8.
TEST(VocabularyStoreTest, CellEncoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> encoded;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a|b", "a\\|b"},
      {"end\\", "end\\\\"},
      {"\\|", "\\\\\\|"},
      {"trailing ", std::nullopt},
      {" leading", std::nullopt},
      {"nbsp\xC2\xA0", std::nullopt},
      {"two\nlines", std::nullopt},
      {"cr\rhere", std::nullopt},
      {"bad \xFF byte", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = encode_vocabulary_cell(c.text);
    ASSERT_EQ(r.has_value(), c.encoded.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.encoded) << c.text;
    } else {
      EXPECT_EQ(r.error().kind, Kind::InvalidCell) << c.text;
    }
  }
}

// Rendering swaps only the row lines between the separator and the first non-row line. The text
// before and after, a missing final line end and CRLF line ends are kept. Each result is parsed
// again and must give back the same rows.
TEST(VocabularyStoreTest, RenderKeepsEverythingButTheRows) {
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
    std::optional<std::string> expected;  // nothing: invalid cell
  } cases[] = {
      {"first row into the seed", std::string(kVocabularySeed), Rows{{"wifi", "Wi-Fi"}},
       std::string(kVocabularySeed) + "| wifi | Wi-Fi |\n"},
      {"free text and no final line end",
       "# Mine\n| Spoken | Replacement |\n| --- | --- |\n| a | b |\n\nnotes\n| kept |", Rows{{"c", "d"}, {"e", "f"}},
       "# Mine\n| Spoken | Replacement |\n| --- | --- |\n| c | d |\n| e | f |\n\nnotes\n| kept |"},
      {"rows right after the separator", "| Spoken | Replacement |\n| --- | --- |\ntext\n", Rows{{"x", "y"}},
       "| Spoken | Replacement |\n| --- | --- |\n| x | y |\ntext\n"},
      {"all rows removed", table("| a | b |\n| c | d |\nafter\n"), Rows{}, table("after\n")},
      {"crlf rows", "| Spoken | Replacement |\r\n| --- | --- |\r\n| a | b |\r\n", Rows{{"p|q\\", "r"}},
       "| Spoken | Replacement |\r\n| --- | --- |\r\n| p\\|q\\\\ | r |\r\n"},
      {"spoken form with a trailing space", std::string(kVocabularySeed), Rows{{"wifi ", "Wi-Fi"}}, std::nullopt},
      {"line break in a replacement", std::string(kVocabularySeed), Rows{{"a", "b\nc"}}, std::nullopt},
      // A row that reads as the header line would leave a page that no
      // longer reads: refused before anything is written.
      {"row that repeats the header", std::string(kVocabularySeed), Rows{{"Spoken", "Replacement"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = render_vocabulary_document(c.text, c.rows);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::InvalidCell) << c.name;
      continue;
    }
    EXPECT_EQ(*r, *c.expected) << c.name;
    auto back = parse_vocabulary_rows(*r);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.rows) << c.name;
  }
  // A page without a table reports Invalid, not InvalidCell.
  auto no_table = render_vocabulary_document("no table\n", Rows{{"a", "b"}});
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind, Kind::Invalid);
}

// Each write is passed the revision returned by the one before. An equal spoken form is appended
// as a second row. Replacing renumbers from row-1, and replacing with no rows gives back the
// seed's bytes and revision.
TEST(VocabularyStoreTest, AddAndReplace) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  auto doc = read_vocabulary(path);
  ASSERT_TRUE(doc);
  auto one = add_vocabulary_entry(path, "wifi", "Wi-Fi", doc->revision);
  ASSERT_TRUE(one);
  auto two = add_vocabulary_entry(path, "wifi", "WiFi", one->revision);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->entries.size(), 2u);
  EXPECT_EQ(two->entries[0], (VocabularyEntry{"row-1", "wifi", "Wi-Fi"}));
  EXPECT_EQ(two->entries[1], (VocabularyEntry{"row-2", "wifi", "WiFi"}));
  EXPECT_EQ(two->revision, sha256_hex(read_bytes(path)));
  EXPECT_EQ(read_bytes(path), std::string(kVocabularySeed) + "| wifi | Wi-Fi |\n| wifi | WiFi |\n");

  auto replaced = replace_vocabulary_entries(path, Rows{{"a|b\\", "c"}, {"", "empty"}}, two->revision);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->entries.size(), 2u);
  EXPECT_EQ(replaced->entries[0], (VocabularyEntry{"row-1", "a|b\\", "c"}));
  EXPECT_EQ(replaced->entries[1], (VocabularyEntry{"row-2", "", "empty"}));
  auto reread = read_vocabulary(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->revision, replaced->revision);

  auto cleared = replace_vocabulary_entries(path, Rows{}, replaced->revision);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(read_bytes(path), kVocabularySeed);
  EXPECT_EQ(cleared->revision, kSeedRevision);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"vocabulary.md"});
}

// Every refused call must leave the seed bytes and no extra file. A revision that isn't the
// current one, empty included, reports Changed. A refused cell reports InvalidCell even with the
// current revision.
TEST(VocabularyStoreTest, RefusedWritesLeaveThePage) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  auto doc = read_vocabulary(path);
  ASSERT_TRUE(doc);
  struct Case {
    const char* name;
    std::function<VocabularyResult<VocabularyDocument>()> write;
    Kind kind;
  } cases[] = {
      {"stale revision", [&] { return add_vocabulary_entry(path, "a", "b", std::string(64, 'f')); }, Kind::Changed},
      {"empty revision", [&] { return add_vocabulary_entry(path, "a", "b", ""); }, Kind::Changed},
      {"trailing space", [&] { return add_vocabulary_entry(path, "a ", "b", doc->revision); }, Kind::InvalidCell},
      {"line break", [&] { return replace_vocabulary_entries(path, Rows{{"a", "b"}, {"c\nd", "e"}}, doc->revision); },
       Kind::InvalidCell},
      {"header row", [&] { return add_vocabulary_entry(path, "Spoken", "Replacement", doc->revision); },
       Kind::InvalidCell},
      {"invalid bytes", [&] { return add_vocabulary_entry(path, "a", "\xC3", doc->revision); }, Kind::InvalidCell},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(read_bytes(path), kVocabularySeed) << c.name;
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"vocabulary.md"});

  // A missing page is an error for writes; they never create it.
  fs::remove(path);
  // Unlike read_vocabulary, a write to a missing path reports Io and creates nothing, even given
  // the seed's revision.
  auto missing = add_vocabulary_entry(path, "a", "b", kSeedRevision);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  EXPECT_FALSE(fs::exists(path));
}

// The write passes the revision of the bad bytes, so the page is unchanged since it was read. It
// still reports Invalid and leaves the page byte for byte.
TEST(VocabularyStoreTest, InvalidPagesAreNeverRepaired) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  for (std::string bad : {table("| x | y | z |\n"), table("| \xFF | y |\n"), std::string("no table\n")}) {
    write_bytes(path, bad);
    auto r = read_vocabulary(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Invalid);
    auto w = add_vocabulary_entry(path, "a", "b", sha256_hex(bad));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::Invalid);
    EXPECT_EQ(read_bytes(path), bad);
  }
}

TEST(VocabularyStoreTest, PageChangedDuringTheWrite) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  auto doc = read_vocabulary(path);
  ASSERT_TRUE(doc);
  std::string edited = std::string(kVocabularySeed) + "| hand | made |\n";
  HookedFs hooked;
  // Rewrites the page when a new file whose name starts with "vocabulary.md." is opened. The write
  // then reports Changed, the hand edit stays and no extra file remains.
  hooked.before_open = [&](const fs::path& p, int flags) {
    if ((flags & O_CREAT) && p.filename().string().starts_with("vocabulary.md.")) write_bytes(path, edited);
  };
  {
    // The hooks apply only inside this block.
    ScopedHistoryFs scoped(hooked);
    auto r = add_vocabulary_entry(path, "a", "b", doc->revision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Changed);
  }
  EXPECT_EQ(read_bytes(path), edited);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"vocabulary.md"});
}

TEST(VocabularyStoreTest, ConcurrentWritersOneWins) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  auto doc = read_vocabulary(path);
  ASSERT_TRUE(doc);
  HookedFs hooked;
  // Widens the window between a writer's second read and its rename.
  hooked.before_rename = [](const fs::path&, const fs::path&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  ScopedHistoryFs scoped(hooked);
  // Six threads start together from the same revision, and the slowed rename lets their writes
  // overlap. Exactly one may land and each other must report Changed, so the page ends with one
  // row.
  constexpr int kWriters = 6;
  // One slot per thread, so no two threads write the same element; the slots are read only after
  // every join.
  std::vector<std::optional<VocabularyResult<VocabularyDocument>>> results(kWriters);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = add_vocabulary_entry(path, format_braces("w{}", i), "x", doc->revision);
    });
  go = true;
  for (auto& t : threads) t.join();
  int wins = 0;
  for (auto& r : results) {
    if (*r) {
      ++wins;
      EXPECT_EQ((*r)->entries.size(), 1u);
    } else {
      EXPECT_EQ(r->error().kind, Kind::Changed);
    }
  }
  EXPECT_EQ(wins, 1);
  auto now = read_vocabulary(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->entries.size(), 1u);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"vocabulary.md"});
}

// Opening a FIFO for reading can block until a writer appears, but both read and write must return
// Io.
TEST(VocabularyStoreTest, FifoAtThePageNeverHangs) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  auto r = read_vocabulary(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  auto w = add_vocabulary_entry(path, "a", "b", kSeedRevision);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::Io);
}

// A symlink to a character device is refused with Io instead of being read as page bytes.
TEST(VocabularyStoreTest, DeviceAtThePageIsRefused) {
  TempDir dir;
  fs::path path = dir.path() / "vocabulary.md";
  fs::create_symlink("/dev/zero", path);
  auto r = read_vocabulary(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
}

}  // namespace
}  // namespace tov::voice
