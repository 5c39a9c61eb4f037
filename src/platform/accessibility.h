#pragma once
// The accessibility layer: whether this process may read other applications'
// interface elements, which application is frontmost, and the attributes of
// an application's elements (its focused element, a field's role, state,
// selection and position). Attributes are named by the words the delivery
// code traces ("AXFocusedUIElement", "AXRole", ...).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tov::platform {

// Why a read failed; the numbers are what the delivery trace writes.
enum class AxStatus : int32_t {
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  ApiDisabled = -25211,
  NoValue = -25212,
};

struct AxError {
  AxStatus status = AxStatus::Failure;
  std::string message;
};

struct AxTextRange {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const AxTextRange&) const = default;
};

struct AxPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const AxPoint&) const = default;
};

class AxElement;
using AxElementRef = std::shared_ptr<AxElement>;

// "AXFocusedUIElement" gives an element, "AXSelectedTextRange" a range,
// "AXPosition" a point (screen pixels), "AXRole" and "AXSubrole" text,
// "AXEnabled" a boolean.
using AxValue = std::variant<AxElementRef, AxTextRange, AxPoint, std::string, bool>;

inline constexpr std::string_view kAxFocusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view kAxSelectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view kAxPosition = "AXPosition";
inline constexpr std::string_view kAxRole = "AXRole";
inline constexpr std::string_view kAxSubrole = "AXSubrole";
inline constexpr std::string_view kAxEnabled = "AXEnabled";

// Roles and the subrole the backends answer.
inline constexpr std::string_view kAxTextFieldRole = "AXTextField";
inline constexpr std::string_view kAxTextAreaRole = "AXTextArea";
inline constexpr std::string_view kAxComboBoxRole = "AXComboBox";
inline constexpr std::string_view kAxStaticTextRole = "AXStaticText";
inline constexpr std::string_view kAxUnknownRole = "AXUnknown";
inline constexpr std::string_view kAxSecureTextFieldSubrole = "AXSecureTextField";

// One element of one application. Elements are compared with `same_as`: two
// reads of the same field give equal elements.
class AxElement {
 public:
  virtual ~AxElement() = default;
  virtual std::expected<int32_t, AxError> pid() const = 0;
  virtual std::expected<AxValue, AxError> copy_attribute(std::string_view name) const = 0;
  virtual bool same_as(const AxElement& other) const = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether element reads can work at all; never prompts.
  virtual bool is_process_trusted() = 0;
  // The process id of the application the user works in, or none.
  virtual std::optional<int32_t> frontmost_app_pid() = 0;
  // The element of the application with this process id; null when none can be made.
  virtual AxElementRef create_application(int32_t pid) = 0;
};

}  // namespace tov::platform
