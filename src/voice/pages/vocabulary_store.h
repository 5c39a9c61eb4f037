#pragma once
// The vocabulary page, voice-history/vocabulary.md: a two-column markdown
// table of spoken forms and replacements that a person can edit too. Every
// write is guarded by the page's revision and touches only the table's rows.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "voice/pages/vocabulary.h"

namespace tov::voice {

namespace fs = std::filesystem;

inline constexpr std::string_view kVocabularySeed =
    "---\ntype: Page\ntitle: \"Voice vocabulary\"\n---\n\n| Spoken | Replacement |\n| --- | --- |\n";

struct VocabularyEntry {
  std::string id;  // "row-" and the row's 1-based position
  std::string spoken;
  std::string replacement;
  bool operator==(const VocabularyEntry&) const = default;
};

struct VocabularyDocument {
  std::string revision;  // lower-case hexadecimal SHA-256 of the page's bytes
  std::vector<VocabularyEntry> entries;
};

struct VocabularyError {
  enum class Kind {
    Io,           // the operating system's error is in `io`
    Invalid,      // the page is not UTF-8, or its table or a row breaks the format
    InvalidCell,  // a text cannot be written into a cell
    Changed,      // the page is not the one the caller read, or changed during the write
    NoSuchRow,    // an entry id that does not parse or names no row
  };
  Kind kind = Kind::Invalid;
  IoError io;

  static VocabularyError of(Kind kind) { return VocabularyError{kind, {}}; }
  static VocabularyError from_io(IoError e) { return VocabularyError{Kind::Io, std::move(e)}; }
};

template <class T>
using VocabularyResult = std::expected<T, VocabularyError>;

// Creates the page from the seed text when it does not exist.
VocabularyResult<VocabularyDocument> read_vocabulary(const fs::path& path);
// Appends one row.
VocabularyResult<VocabularyDocument> add_vocabulary_entry(const fs::path& path, std::string_view spoken,
                                                          std::string_view replacement,
                                                          std::string_view expected_revision);
// Replaces every row by `rows`, in their order.
VocabularyResult<VocabularyDocument> replace_vocabulary_entries(const fs::path& path,
                                                                const std::vector<VocabularyRow>& rows,
                                                                std::string_view expected_revision);

// Building blocks (the runtime's update and delete use them too).
VocabularyResult<VocabularyDocument> vocabulary_from_text(std::string_view bytes);
VocabularyResult<std::vector<VocabularyRow>> parse_vocabulary_rows(std::string_view text);
// "row-N" (N >= 1, an optional "+", leading zeros allowed) gives the index N - 1.
VocabularyResult<size_t> parse_row_id(std::string_view id);
VocabularyResult<std::string> encode_vocabulary_cell(std::string_view text);
// The page with its rows replaced by `rows`; the new text is read back before
// it is returned, so a text that would not read as exactly `rows` (a row that
// repeats the header line, say) is refused as InvalidCell.
VocabularyResult<std::string> render_vocabulary_document(std::string_view text, const std::vector<VocabularyRow>& rows);
// Writes `next` when the page still holds `read_bytes` (Changed otherwise).
VocabularyResult<void> save_vocabulary(const fs::path& path, std::string_view read_bytes, std::string_view next);

}  // namespace tov::voice
