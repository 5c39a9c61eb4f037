/*
 * Keeps the Space index listing the user's Space folder and the shipped guide as projects.
 * prepare_space_document reads index.md, edited_space_document either builds a fresh default
 * document or passes the split lines to edit_projects, and the file is written only when the text
 * changed. edit_projects works between the two "---" fences: it finds the top-level projects key,
 * splits its indented block into list items, rewrites items whose id matches a default project and
 * keeps all others verbatim.
 */
#include "shell/space_document.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"

namespace tov {
namespace {

std::string_view trim_end_sptabcr(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A fence is exactly three hyphens at line start; trailing spaces, tabs and the CR of a CRLF line
// end are ignored.
bool is_fence(std::string_view line) { return trim_end_sptabcr(line) == "---"; }

size_t leading_ws_bytes(std::string_view s) {
  return s.size() - trim_start_unicode_whitespace(s).size();
}

bool starts_with_ws(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return is_unicode_whitespace(utf8_next(s, i));
}

// Takes the first id: line in the item, after an optional "- " and with one pair of matching
// quotes stripped, so `  - id: "p_desktop_main"` gives p_desktop_main; an item without one never
// matches a default project.
std::optional<std::string> item_id(const std::vector<std::string>& item) {
  for (const auto& raw : item) {
    std::string_view l = trim_start_unicode_whitespace(raw);
    if (l.size() >= 2 && l.substr(0, 2) == "- ") l.remove_prefix(2);
    l = trim_end_sptabcr(l);
    if (l.substr(0, 3) == "id:") {
      std::string_view v = trim_unicode_whitespace(l.substr(3));
      if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Edits the projects list in place; false when the document is to be left alone.
bool edit_projects(std::vector<std::string>& lines, const std::vector<SpaceProject>& projects) {
  if (lines.size() < 2 || !is_fence(lines[0])) return false;
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i)
    if (is_fence(lines[i])) {
      close = i;
      break;
    }
  if (close == 0) return false;
  // One CR-ended line marks the whole document as CRLF, and every line inserted here then gets a
  // CR so the new entries match.
  bool crlf = false;
  for (const auto& l : lines)
    if (!l.empty() && l.back() == '\r') crlf = true;
  const std::string eol = crlf ? "\r" : "";
  auto entry_lines = [&](const SpaceProject& p) {
    auto e = write_space_project_entry(p);
    for (auto& l : e) l += eol;
    return e;
  };

  // Only lines not starting with whitespace count as top-level keys, and the search stops at the
  // closing fence, so the body is never searched.
  size_t key = 0;
  for (size_t i = 1; i < close; ++i) {
    if (starts_with_ws(lines[i])) continue;
    if (trim_end_sptabcr(lines[i]).substr(0, 9) == "projects:") {
      key = i;
      break;
    }
  }
  if (key == 0) {
    std::vector<std::string> add{"projects:" + eol};
    for (const auto& p : projects)
      for (auto& l : entry_lines(p)) add.push_back(l);
    lines.insert(lines.begin() + static_cast<long>(close), add.begin(), add.end());
    return true;
  }
  std::string_view value = trim_unicode_whitespace(std::string_view(lines[key]).substr(9));
  // An empty flow list becomes a block key; any other inline value, such as a non-empty flow list,
  // cannot be merged into, so the document is left alone.
  if (value == "[]") {
    lines[key] = "projects:" + eol;
  } else if (!value.empty()) {
    return false;
  }

  // The block is the run of lines beginning with an ASCII space; a blank line, a tab-indented line
  // or the closing fence ends it.
  size_t block_end = key + 1;
  while (block_end < close && !lines[block_end].empty() && lines[block_end][0] == ' ') ++block_end;
  std::optional<size_t> indent;
  for (size_t i = key + 1; i < block_end; ++i)
    if (is_bare_list_marker(lines[i])) {
      indent = leading_ws_bytes(lines[i]);
      break;
    }
  std::vector<std::vector<std::string>> items;
  for (size_t i = key + 1; i < block_end; ++i) {
    // Items start at list markers with the first marker's indent, so deeper markers stay inside
    // the item above; the first block line always opens an item even when it is no marker.
    bool starts = items.empty() || (indent && is_bare_list_marker(lines[i]) && leading_ws_bytes(lines[i]) == *indent);
    if (starts) items.emplace_back();
    items.back().push_back(lines[i]);
  }
  std::vector<std::string> list;
  std::vector<bool> written(projects.size(), false);
  // A matching item is replaced in place by a fresh entry and later items with the same id are
  // dropped: items main, x, main become new main and x, then the unseen guide is appended.
  for (const auto& item : items) {
    auto id = item_id(item);
    bool ours = false;
    for (size_t p = 0; p < projects.size(); ++p) {
      if (id && *id == projects[p].id) {
        ours = true;
        if (!written[p]) {
          for (auto& l : entry_lines(projects[p])) list.push_back(l);
          written[p] = true;
        }
        break;
      }
    }
    if (!ours) list.insert(list.end(), item.begin(), item.end());
  }
  for (size_t p = 0; p < projects.size(); ++p)
    if (!written[p])
      for (auto& l : entry_lines(projects[p])) list.push_back(l);
  lines.erase(lines.begin() + static_cast<long>(key + 1), lines.begin() + static_cast<long>(block_end));
  lines.insert(lines.begin() + static_cast<long>(key + 1), list.begin(), list.end());
  return true;
}

std::string default_document(const std::vector<SpaceProject>& projects) {
  std::string doc = "---\ntype: Space\ntitle: Personal\nicon: \xF0\x9F\x8F\xA0\nprojects:\n";
  for (const auto& p : projects)
    for (const auto& l : write_space_project_entry(p)) doc += l + "\n";
  doc += "---\n\n# Personal\n\nThe guide shipped with this app, and the folder you chose.\n";
  return doc;
}

}  // namespace

std::vector<SpaceProject> default_space_projects(const std::filesystem::path& space_folder,
                                                 const std::filesystem::path& guide_folder) {
  return {
      SpaceProject{"p_desktop_main", "main", "My work", space_folder, "read-write"},
      SpaceProject{"p_desktop_guide", "how-to", "Guide", guide_folder, "read-only"},
  };
}

std::vector<std::string> write_space_project_entry(const SpaceProject& p) {
  // The lossy text is valid UTF-8, so the literal always forms.
  std::string path = json_string_literal(utf8_lossy(p.path.native())).value_or("\"\"");
  return {"  - id: " + p.id, "    slug: " + p.slug, "    name: " + p.name, "    path: " + path,
          "    mode: " + p.mode};
}

bool is_bare_list_marker(std::string_view line) {
  std::string_view l = trim_start_unicode_whitespace(line);
  return l == "-" || l.substr(0, 2) == "- ";
}

std::optional<std::string> edited_space_document(const std::optional<std::string>& existing,
                                                 const std::vector<SpaceProject>& projects) {
  // A missing file or one holding only whitespace gets the whole default document.
  if (!existing || trim_unicode_whitespace(*existing).empty()) return default_document(projects);
  std::vector<std::string> lines;
  for (std::string_view line : cut_lines(*existing)) lines.emplace_back(line);
  if (!edit_projects(lines, projects)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (!existing->empty() && existing->back() == '\n') out += '\n';
  return out;
}

IoStatus prepare_space_document(const std::filesystem::path& folder, const std::filesystem::path& space_folder,
                                const std::filesystem::path& guide_folder) {
  if (auto r = create_dir_all(folder); !r) return r;
  auto path = folder / "index.md";
  std::optional<std::string> text;
  // Any read failure counts as no text, so the default document is written in its place.
  if (auto r = read_utf8_file(path)) text = std::move(*r);
  auto next = edited_space_document(text, default_space_projects(space_folder, guide_folder));
  if (!next) return {};
  if (text && *text == *next) return {};
  return write_file(path, *next);
}

}  // namespace tov
