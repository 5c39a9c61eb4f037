#pragma once
// An in-process accessibility layer for tests: the test builds applications
// and elements with scripted attributes, says which is frontmost, and counts
// the reads.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessibility.h"

namespace tov::platform {

class FakeAxElement : public AxElement {
 public:
  explicit FakeAxElement(int32_t pid) : pid_(pid) {}

  // A value for `name`, or a failure status; anything unset reads as NoValue.
  void set(std::string_view name, AxValue value) {
    std::lock_guard l(mu_);
    attrs_[std::string(name)] = std::move(value);
  }
  void fail(std::string_view name, AxStatus status) {
    std::lock_guard l(mu_);
    attrs_[std::string(name)] = status;
  }
  void set_pid_fails(bool fails) { pid_fails_ = fails; }
  int reads(std::string_view name) const {
    std::lock_guard l(mu_);
    auto it = reads_.find(std::string(name));
    return it == reads_.end() ? 0 : it->second;
  }

  std::expected<int32_t, AxError> pid() const override {
    if (pid_fails_) return std::unexpected(AxError{AxStatus::InvalidElement, "element is gone"});
    return pid_;
  }
  std::expected<AxValue, AxError> copy_attribute(std::string_view name) const override {
    std::lock_guard l(mu_);
    ++reads_[std::string(name)];
    auto it = attrs_.find(std::string(name));
    if (it == attrs_.end()) return std::unexpected(AxError{AxStatus::NoValue, "no value"});
    if (auto* s = std::get_if<AxStatus>(&it->second)) return std::unexpected(AxError{*s, "scripted failure"});
    return std::get<AxValue>(it->second);
  }
  bool same_as(const AxElement& other) const override { return this == &other; }

 private:
  int32_t pid_;
  bool pid_fails_ = false;
  mutable std::mutex mu_;
  std::map<std::string, std::variant<AxValue, AxStatus>> attrs_;
  mutable std::map<std::string, int> reads_;
};

class FakeAccessibility : public Accessibility {
 public:
  bool trusted = true;
  std::optional<int32_t> frontmost;

  // The application element of `pid`, made on first use.
  std::shared_ptr<FakeAxElement> application(int32_t pid) {
    auto& app = apps_[pid];
    if (!app) app = std::make_shared<FakeAxElement>(pid);
    return app;
  }
  // A text field of `pid` with the usual attributes, made the application's focus.
  std::shared_ptr<FakeAxElement> focus_text_field(int32_t pid, AxTextRange range = {}) {
    auto field = std::make_shared<FakeAxElement>(pid);
    field->set(kAxRole, std::string(kAxTextFieldRole));
    field->set(kAxEnabled, true);
    field->set(kAxSelectedTextRange, range);
    field->set(kAxPosition, AxPoint{100, 100});
    application(pid)->set(kAxFocusedUIElement, AxElementRef(field));
    return field;
  }
  void refuse_application(int32_t pid) { refused_[pid] = true; }

  bool is_process_trusted() override { return trusted; }
  std::optional<int32_t> frontmost_app_pid() override { return frontmost; }
  AxElementRef create_application(int32_t pid) override {
    if (refused_[pid]) return nullptr;
    return application(pid);
  }

 private:
  std::map<int32_t, std::shared_ptr<FakeAxElement>> apps_;
  std::map<int32_t, bool> refused_;
};

}  // namespace tov::platform
