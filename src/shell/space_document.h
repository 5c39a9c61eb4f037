#pragma once
// The personal Space index: desktop/space-orbel/index.md lists the user's
// Space folder and the shipped guide as projects.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tov {

struct SpaceProject {
  std::string id, slug, name;
  std::filesystem::path path;
  std::string mode;
};

std::vector<SpaceProject> default_space_projects(const std::filesystem::path& space_folder,
                                                 const std::filesystem::path& guide_folder);
std::vector<std::string> write_space_project_entry(const SpaceProject& p);
bool is_bare_list_marker(std::string_view line);

// The new document text for `existing` (nothing when the file had no usable text);
// nothing returned means "leave the file alone".
std::optional<std::string> edited_space_document(const std::optional<std::string>& existing,
                                                 const std::vector<SpaceProject>& projects);

IoStatus prepare_space_document(const std::filesystem::path& document_folder,
                                const std::filesystem::path& space_folder,
                                const std::filesystem::path& guide_folder);

}  // namespace tov
