#pragma once
// The desktop's clipboard as the delivery of dictated text uses it: a change
// count that grows with every change made by anyone, copies of what is offered,
// clearing, offering text, and offering earlier copies again.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tov::platform {

// One offered representation: its type name and bytes.
struct PasteboardData {
  std::string type;
  std::string bytes;
  friend bool operator==(const PasteboardData&, const PasteboardData&) = default;
};

// One item with every type that produced data, in the order offered.
struct PasteboardItem {
  std::vector<PasteboardData> types;
  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

inline constexpr const char* kPasteboardTypeText = "UTF8_STRING";

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual uint64_t change_count() = 0;
  // Copies of the items now offered (empty when nothing is); a type whose data
  // cannot be had in time is left out.
  virtual std::vector<PasteboardItem> copy_items() = 0;
  // Empties the clipboard; answers the change count after it.
  virtual uint64_t clear_contents() = 0;
  // Offers `text` as plain text; false when it could not be offered.
  virtual bool set_string(const std::string& text) = 0;
  // Offers earlier copies again; false when they could not be offered.
  virtual bool write_items(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace tov::platform
