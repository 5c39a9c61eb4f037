#pragma once
// An in-process clipboard for tests: the test plays other applications
// (writing, clearing) and scripts refusals, then inspects what is offered.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace tov::platform {

struct FakePasteboardScript {
  bool refuse_set_string = false;
  bool refuse_write_items = false;
  // Types that are offered but whose data never comes; copies leave them out.
  std::vector<std::string> unreadable_types = {};
};

class FakePasteboard : public Pasteboard {
 public:
  explicit FakePasteboard(FakePasteboardScript script = {}) : script_(std::move(script)) {}

  uint64_t change_count() override {
    std::lock_guard l(mu_);
    ++count_reads_;
    if (before_read_ && count_reads_ == *before_read_at_) before_read_();
    return count_;
  }
  std::vector<PasteboardItem> copy_items() override {
    std::lock_guard l(mu_);
    std::vector<PasteboardItem> out;
    for (const auto& item : items_) {
      PasteboardItem copy;
      for (const auto& d : item.types) {
        bool unreadable = false;
        for (const auto& t : script_.unreadable_types) unreadable |= t == d.type;
        if (!unreadable) copy.types.push_back(d);
      }
      out.push_back(std::move(copy));
    }
    return out;
  }
  uint64_t clear_contents() override {
    std::lock_guard l(mu_);
    items_.clear();
    return ++count_;
  }
  bool set_string(const std::string& text) override {
    std::lock_guard l(mu_);
    if (script_.refuse_set_string) return false;
    items_ = {PasteboardItem{{{kPasteboardTypeText, text}}}};
    ++count_;
    return true;
  }
  bool write_items(const std::vector<PasteboardItem>& items) override {
    std::lock_guard l(mu_);
    if (script_.refuse_write_items) return false;
    items_ = items;
    ++count_;
    return true;
  }

  // --- the test's side ---
  void set_script(FakePasteboardScript script) {
    std::lock_guard l(mu_);
    script_ = std::move(script);
  }
  // Another application writes (or, with no items, clears).
  void external_write(std::vector<PasteboardItem> items) {
    std::lock_guard l(mu_);
    items_ = std::move(items);
    ++count_;
  }
  void external_text(const std::string& text) { external_write({PasteboardItem{{{kPasteboardTypeText, text}}}}); }
  // Runs `action` just before the n-th read of the change count from now
  // returns: another writer racing the caller. It may call the test's side.
  void before_count_read(uint64_t n, std::function<void()> action) {
    std::lock_guard l(mu_);
    before_read_at_ = count_reads_ + n;
    before_read_ = std::move(action);
  }
  std::vector<PasteboardItem> items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  std::optional<std::string> text() const {
    std::lock_guard l(mu_);
    for (const auto& item : items_)
      for (const auto& d : item.types)
        if (d.type == kPasteboardTypeText) return d.bytes;
    return std::nullopt;
  }
  uint64_t count() const {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  mutable std::recursive_mutex mu_;
  FakePasteboardScript script_;
  std::vector<PasteboardItem> items_;
  uint64_t count_ = 0;
  uint64_t count_reads_ = 0;
  std::optional<uint64_t> before_read_at_;
  std::function<void()> before_read_;
};

}  // namespace tov::platform
