/*
 * Reads and writes the vocabulary page, a markdown table set in free text. Parsing finds the one
 * header line, requires the separator line right after it, takes the following lines that start
 * with '|' as rows, and splits each row into exactly two escaped cells. A write runs
 * read_for_write and then write_rows: it rereads the page, compares its SHA-256 revision with the
 * caller's, renders the new rows into the same text, checks that the text parses back to those
 * rows, and calls replace_page, which writes only if the file still holds the bytes that were
 * read. Everything outside the table's rows is kept byte for byte.
 */
#include "voice/pages/vocabulary_store.h"

#include <atomic>
#include <limits>

#include "base/text.h"
#include "voice/history/history_codec.h"
#include "voice/pages/page_store.h"
#include "base/sha256.h"

namespace tov::voice {
namespace {

using Kind = VocabularyError::Kind;

constexpr std::string_view kHeader = "| Spoken | Replacement |";
constexpr std::string_view kSeparator = "| --- | --- |";

// create_page and replace_page both get this counter; it is atomic, so concurrent calls can
// advance it without a data race.
std::atomic<uint64_t> temporary_counter{1};

std::unexpected<VocabularyError> fail(Kind kind) { return std::unexpected(VocabularyError::of(kind)); }

// Where the table lies in the page's lines (UTF-8): the rows are [first_row, end_row).
struct TableSpan {
  size_t first_row = 0;
  size_t end_row = 0;
};

VocabularyResult<TableSpan> find_table(const std::vector<std::string>& lines) {
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim_white_space(strip_trailing_cr(lines[i])) != kHeader) continue;
    if (header != lines.size()) return fail(Kind::Invalid);  // a second header
    header = i;
  }
  if (header == lines.size()) return fail(Kind::Invalid);
  size_t separator = header + 1;
  if (separator >= lines.size() || trim_white_space(strip_trailing_cr(lines[separator])) != kSeparator)
    return fail(Kind::Invalid);
  TableSpan span{separator + 1, separator + 1};
  while (span.end_row < lines.size()) {
    std::string_view rest = trim_start_unicode_whitespace(strip_trailing_cr(lines[span.end_row]));
    if (rest.empty() || rest.front() != '|') break;
    ++span.end_row;
  }
  return span;
}

// The format is strict: "| " at the start, " |" at the end, and exactly one unescaped '|' between
// them. A row indented with spaces passes find_table but fails here. For example, "| a\|b | c |"
// gives the cells "a|b " and " c", which become "a|b" and "c".
VocabularyResult<VocabularyRow> parse_row(std::string_view line) {
  line = strip_trailing_cr(line);
  // "| |" is only three bytes long, so its prefix and suffix would overlap.
  if (line.size() <= 3 || !line.starts_with("| ") || !line.ends_with(" |")) return fail(Kind::Invalid);
  std::string_view inner = line.substr(2, line.size() - 4);
  std::vector<std::string> cells(1);
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '|')) {
      cells.back() += inner[++i];
    } else if (c == '|') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  if (cells.size() != 2) return fail(Kind::Invalid);
  std::string& spoken = cells[0];
  std::string& replacement = cells[1];
  // Each cell must keep the single space beside the middle bar; that space is dropped, and the
  // check below then rejects any further leading or trailing whitespace.
  if (!spoken.ends_with(' ') || !replacement.starts_with(' ')) return fail(Kind::Invalid);
  spoken.pop_back();
  replacement.erase(0, 1);
  for (const std::string& cell : cells)
    if (trim_white_space(cell).size() != cell.size()) return fail(Kind::Invalid);
  return VocabularyRow{std::move(spoken), std::move(replacement)};
}

// The revision covers the exact bytes, so any change, even to line endings, gives a new revision.
std::string revision_of(std::string_view bytes) { return sha256_hex(bytes); }

// Read, check the revision, parse: the first steps of every write.
struct ReadPage {
  std::string bytes;
  std::vector<VocabularyRow> rows;
};

VocabularyResult<ReadPage> read_for_write(const fs::path& path, std::string_view expected_revision) {
  auto bytes = read_page_bytes(path);
  if (!bytes) return std::unexpected(VocabularyError::from_io(bytes.error()));
  // The revision is compared before UTF-8 validity, so a page that changed into invalid text
  // reports Changed, not Invalid.
  if (revision_of(*bytes) != expected_revision) return fail(Kind::Changed);
  if (!is_valid_utf8(*bytes)) return fail(Kind::Invalid);
  auto rows = parse_vocabulary_rows(*bytes);
  if (!rows) return std::unexpected(rows.error());
  return ReadPage{std::move(*bytes), std::move(*rows)};
}

VocabularyResult<VocabularyDocument> write_rows(const fs::path& path, const ReadPage& page,
                                                const std::vector<VocabularyRow>& rows) {
  auto text = render_vocabulary_document(page.bytes, rows);
  if (!text) return std::unexpected(text.error());
  if (auto saved = save_vocabulary(path, page.bytes, *text); !saved) return std::unexpected(saved.error());
  // The result is built from the text just written, so its revision is the new page's, ready for
  // the next write.
  return vocabulary_from_text(*text);
}

}  // namespace

VocabularyResult<VocabularyDocument> read_vocabulary(const fs::path& path) {
  if (auto r = create_page_folder(path); !r) return std::unexpected(VocabularyError::from_io(r.error()));
  // The seed text is written only when the page's metadata cannot be read; an existing page is
  // never overwritten here.
  if (!page_metadata_readable(path)) {
    if (auto r = create_page(path, kVocabularySeed, temporary_counter); !r)
      return std::unexpected(VocabularyError::from_io(r.error()));
  }
  auto bytes = read_page_bytes(path);
  if (!bytes) return std::unexpected(VocabularyError::from_io(bytes.error()));
  return vocabulary_from_text(*bytes);
}

VocabularyResult<VocabularyDocument> add_vocabulary_entry(const fs::path& path, std::string_view spoken,
                                                          std::string_view replacement,
                                                          std::string_view expected_revision) {
  auto page = read_for_write(path, expected_revision);
  if (!page) return std::unexpected(page.error());
  std::vector<VocabularyRow> rows = page->rows;
  // The appended row is last, so its id becomes row-(n+1) for a page of n rows.
  rows.push_back({std::string(spoken), std::string(replacement)});
  return write_rows(path, *page, rows);
}

VocabularyResult<VocabularyDocument> replace_vocabulary_entries(const fs::path& path,
                                                                const std::vector<VocabularyRow>& rows,
                                                                std::string_view expected_revision) {
  auto page = read_for_write(path, expected_revision);
  if (!page) return std::unexpected(page.error());
  return write_rows(path, *page, rows);
}

VocabularyResult<VocabularyDocument> vocabulary_from_text(std::string_view bytes) {
  VocabularyDocument doc;
  doc.revision = revision_of(bytes);
  if (!is_valid_utf8(bytes)) return fail(Kind::Invalid);
  auto rows = parse_vocabulary_rows(bytes);
  if (!rows) return std::unexpected(rows.error());
  // Ids are 1-based positions, so they shift whenever an earlier row is removed.
  for (size_t i = 0; i < rows->size(); ++i)
    doc.entries.push_back({"row-" + std::to_string(i + 1), std::move((*rows)[i].spoken),
                           std::move((*rows)[i].replacement)});
  return doc;
}

VocabularyResult<std::vector<VocabularyRow>> parse_vocabulary_rows(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(Kind::Invalid);
  auto lines = split_lines(text).lines;
  auto span = find_table(lines);
  if (!span) return std::unexpected(span.error());
  std::vector<VocabularyRow> rows;
  for (size_t i = span->first_row; i < span->end_row; ++i) {
    auto row = parse_row(lines[i]);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Only the text is checked here; the index is not compared with any row count. For example,
// "row-+007" gives 7, and so index 6.
VocabularyResult<size_t> parse_row_id(std::string_view id) {
  if (!id.starts_with("row-")) return fail(Kind::NoSuchRow);
  std::string_view digits = id.substr(4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !is_ascii_digits(digits)) return fail(Kind::NoSuchRow);
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This holds n * 10 + d within uint64_t, so too many digits fail as NoSuchRow instead of
    // wrapping.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail(Kind::NoSuchRow);
    n = n * 10 + d;
  }
  // "row-0" is refused. The second test matters only where size_t is narrower than 64 bits.
  if (n == 0 || n - 1 > std::numeric_limits<size_t>::max()) return fail(Kind::NoSuchRow);
  return static_cast<size_t>(n - 1);
}

VocabularyResult<std::string> encode_vocabulary_cell(std::string_view text) {
  if (!is_valid_utf8(text) || text.find_first_of("\r\n") != std::string_view::npos ||
      trim_unicode_whitespace(text).size() != text.size())
    return fail(Kind::InvalidCell);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

VocabularyResult<std::string> render_vocabulary_document(std::string_view text,
                                                         const std::vector<VocabularyRow>& rows) {
  if (!is_valid_utf8(text)) return fail(Kind::Invalid);
  auto split = split_lines(text);
  auto span = find_table(split.lines);
  if (!span) return std::unexpected(span.error());
  std::vector<std::string> row_lines;
  for (const auto& row : rows) {
    auto spoken = encode_vocabulary_cell(row.spoken);
    if (!spoken) return std::unexpected(spoken.error());
    auto replacement = encode_vocabulary_cell(row.replacement);
    if (!replacement) return std::unexpected(replacement.error());
    std::string line = "| " + *spoken + " | " + *replacement + " |";
    // Existing lines keep their trailing CR, so new row lines on a CRLF page get one to match.
    if (split.crlf) line += '\r';
    row_lines.push_back(std::move(line));
  }
  std::vector<std::string> lines;
  lines.reserve(split.lines.size() - (span->end_row - span->first_row) + row_lines.size());
  for (size_t i = 0; i < span->first_row; ++i) lines.push_back(std::move(split.lines[i]));
  for (auto& l : row_lines) lines.push_back(std::move(l));
  for (size_t i = span->end_row; i < split.lines.size(); ++i) lines.push_back(std::move(split.lines[i]));
  // Whether the text ended with a line feed is kept as it was.
  std::string next = join_lines(lines, ends_with_lf(text));
  // A row can look like the header line; such a page would no longer read
  // back, so it is refused before anything is written.
  auto back = parse_vocabulary_rows(next);
  // Equality compares both cells of every row in order, so any cell that parses back differently
  // also fails.
  if (!back || *back != rows) return fail(Kind::InvalidCell);
  return next;
}

VocabularyResult<void> save_vocabulary(const fs::path& path, std::string_view read_bytes, std::string_view next) {
  auto r = replace_page(path, read_bytes, next, temporary_counter);
  if (r) return {};
  // Only a concurrent change maps to Changed; every other write failure is reported as Io with the
  // system error.
  if (r.error().kind == PageWriteError::Kind::Changed) return fail(Kind::Changed);
  return std::unexpected(VocabularyError::from_io(r.error().io));
}

}  // namespace tov::voice
