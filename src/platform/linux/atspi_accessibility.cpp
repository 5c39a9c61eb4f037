/*
 * Implements the accessibility layer with AT-SPI for reading elements and a fresh X connection for
 * finding the frontmost process. x11_frontmost_pid reads the root window's _NET_ACTIVE_WINDOW,
 * falls back to the input focus, and climbs through parent windows until one carries _NET_WM_PID.
 * AtspiAccessibility starts libatspi lazily, only once the accessibility bus answers, and then
 * scans the desktop's children for the application whose process id matches. AtspiElement owns one
 * reference and maps the layer's attribute names onto AT-SPI roles, states, text selections and
 * positions. libatspi errors become AxError, and messages about time-outs or missing replies
 * become CannotComplete.
 */
#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/desktop_permissions.h"

namespace tov::platform {

namespace {

// xcb rather than Xlib: a window that vanished between two requests is an
// error reply here, not a call to the process-wide Xlib error handler.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // With only_if_exists set to 1, an atom the server has never seen comes back as none rather than
  // being created; a failed reply also yields none.
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return atom;
}

// Asks for one 32-bit unit; the result is nothing when the atom is none, the property is absent,
// its format is not 32, or it holds fewer than four bytes.
std::optional<uint32_t> card32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1), nullptr);
  std::optional<uint32_t> v;
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
    v = *static_cast<uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return v;
}

}  // namespace

std::optional<int32_t> x11_frontmost_pid() {
  int screen_no = 0;
  // Each call opens its own connection and disconnects it before returning.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps the roots iterator to the screen the display name chose; screen 0 keeps the first root.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t root = it.data->root;
  const xcb_atom_t active = intern(c, "_NET_ACTIVE_WINDOW");
  const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");

  // A missing or zero active-window property falls back to whichever window holds the input focus.
  xcb_window_t w = card32(c, root, active, XCB_GET_PROPERTY_TYPE_ANY).value_or(XCB_WINDOW_NONE);
  if (w == XCB_WINDOW_NONE) {
    auto* f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (f) w = f->focus;
    std::free(f);
  }
  std::optional<int32_t> pid;
  // Walk up from the window to the top level that names its process.
  for (int depth = 0; depth < 32 && w != XCB_WINDOW_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && w != root; ++depth) {
    // Only a pid above zero ends the walk; the loop also stops at none, PointerRoot, the root or
    // after 32 levels, so a broken tree cannot keep it running.
    if (auto p = card32(c, w, wm_pid, XCB_GET_PROPERTY_TYPE_ANY); p && *p > 0) {
      pid = static_cast<int32_t>(*p);
      break;
    }
    auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    // If the tree query fails, for example because the window vanished, the walk ends with no pid.
    w = t ? t->parent : xcb_window_t{XCB_WINDOW_NONE};
    std::free(t);
  }
  xcb_disconnect(c);
  return pid;
}

namespace {

AxError error_of(GError* e) {
  // With no GError the result is Failure with "no answer". Matching "imed out" catches both
  // capitalisations. The error is freed here, so callers must not touch it afterwards.
  AxError out{AxStatus::Failure, e ? e->message : "no answer"};
  // A call that ran out of time or got no answer: the application is busy.
  if (e && (std::strstr(e->message, "imed out") || std::strstr(e->message, "reply")))
    out.status = AxStatus::CannotComplete;
  if (e) g_error_free(e);
  return out;
}

class AtspiElement : public AxElement {
 public:
  // Takes the reference.
  explicit AtspiElement(AtspiAccessible* acc) : acc_(acc) {}
  // Releases the reference the constructor took over.
  ~AtspiElement() override { g_object_unref(acc_); }

  std::expected<int32_t, AxError> pid() const override {
    GError* e = nullptr;
    guint pid = atspi_accessible_get_process_id(acc_, &e);
    if (e) return std::unexpected(error_of(e));
    return static_cast<int32_t>(pid);
  }

  std::expected<AxValue, AxError> copy_attribute(std::string_view name) const override {
    // Dispatches on the attribute name; any name not handled below answers AttributeUnsupported.
    if (name == kAxFocusedUIElement) return focused();
    if (name == kAxRole) return role();
    if (name == kAxSubrole) {
      auto r = raw_role();
      if (!r) return std::unexpected(r.error());
      // Only password text has a subrole, the secure text field one; every other role answers
      // NoValue.
      if (*r == ATSPI_ROLE_PASSWORD_TEXT) return AxValue(std::string(kAxSecureTextFieldSubrole));
      return std::unexpected(AxError{AxStatus::NoValue, "no subrole"});
    }
    if (name == kAxEnabled) {
      AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
      if (!states) return std::unexpected(AxError{AxStatus::Failure, "no states"});
      // A control counts as enabled only when it has both the ENABLED and the SENSITIVE state.
      bool enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) &&
                     atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
      g_object_unref(states);
      return AxValue(enabled);
    }
    if (name == kAxSelectedTextRange) return selected_range();
    if (name == kAxPosition) {
      AtspiComponent* comp = atspi_accessible_get_component_iface(acc_);
      if (!comp) return std::unexpected(AxError{AxStatus::AttributeUnsupported, "not a component"});
      GError* e = nullptr;
      AtspiPoint* p = atspi_component_get_position(comp, ATSPI_COORD_TYPE_SCREEN, &e);
      g_object_unref(comp);
      // When the position is null but no error was set, error_of(nullptr) gives Failure.
      if (e || !p) return std::unexpected(error_of(e));
      AxPoint point{static_cast<double>(p->x), static_cast<double>(p->y)};
      g_free(p);
      return AxValue(point);
    }
    return std::unexpected(AxError{AxStatus::AttributeUnsupported, "unknown attribute"});
  }

  bool same_as(const AxElement& other) const override {
    auto* o = dynamic_cast<const AtspiElement*>(&other);
    if (!o) return false;
    // Two separately fetched proxies of one object compare equal when they share the application
    // bus name and the object path.
    if (o->acc_ == acc_) return true;
    const AtspiObject* a = ATSPI_OBJECT(acc_);
    const AtspiObject* b = ATSPI_OBJECT(o->acc_);
    return a->app && b->app && a->path && b->path && std::strcmp(a->path, b->path) == 0 &&
           std::strcmp(a->app->bus_name, b->app->bus_name) == 0;
  }

 private:
  std::expected<AtspiRole, AxError> raw_role() const {
    GError* e = nullptr;
    AtspiRole r = atspi_accessible_get_role(acc_, &e);
    if (e) return std::unexpected(error_of(e));
    return r;
  }

  std::expected<AxValue, AxError> role() const {
    auto r = raw_role();
    if (!r) return std::unexpected(r.error());
    AtspiStateSet* states = atspi_accessible_get_state_set(acc_);
    // An unreadable state set leaves editable false, so text roles then read as static text.
    bool editable = states && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE);
    bool multi = states && atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE);
    if (states) g_object_unref(states);
    std::string_view word = kAxUnknownRole;
    switch (*r) {
      case ATSPI_ROLE_PASSWORD_TEXT:
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_TEXT:
      case ATSPI_ROLE_SPIN_BUTTON:
        // For example, an editable multi-line ENTRY becomes a text area, an editable single-line
        // one becomes a text field, and a non-editable one becomes static text.
        word = !editable ? kAxStaticTextRole : multi ? kAxTextAreaRole : kAxTextFieldRole;
        break;
      case ATSPI_ROLE_PARAGRAPH:
      case ATSPI_ROLE_DOCUMENT_TEXT:
        word = editable ? kAxTextAreaRole : kAxStaticTextRole;
        break;
      case ATSPI_ROLE_COMBO_BOX:
        word = kAxComboBoxRole;
        break;
      default:
        break;
    }
    return AxValue(std::string(word));
  }

  std::expected<AxValue, AxError> selected_range() const {
    AtspiText* text = atspi_accessible_get_text_iface(acc_);
    if (!text) return std::unexpected(AxError{AxStatus::AttributeUnsupported, "no text"});
    GError* e = nullptr;
    AxTextRange range;
    gint n = atspi_text_get_n_selections(text, &e);
    if (!e && n > 0) {
      AtspiRange* r = atspi_text_get_selection(text, 0, &e);
      if (r) {
        // Only the first selection counts, stored as start and length: a selection from 4 to 9
        // gives {4, 5}. With no selection and the caret at 7, the range is {7, 0}.
        range = {r->start_offset, r->end_offset - r->start_offset};
        g_free(r);
      }
    } else if (!e) {
      gint caret = atspi_text_get_caret_offset(text, &e);
      range = {caret, 0};
    }
    g_object_unref(text);
    if (e) return std::unexpected(error_of(e));
    return AxValue(range);
  }

  std::expected<AxValue, AxError> focused() const {
    // Searches this element's subtree for the first object in canonical order that has the FOCUSED
    // state, asking for at most one match.
    AtspiCollection* coll = atspi_accessible_get_collection_iface(acc_);
    if (!coll) return std::unexpected(AxError{AxStatus::AttributeUnsupported, "no collection"});
    AtspiStateType want[] = {ATSPI_STATE_FOCUSED};
    GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    g_array_append_vals(wanted, want, 1);
    AtspiStateSet* states = atspi_state_set_new(wanted);
    g_array_free(wanted, TRUE);
    AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    g_object_unref(states);
    GError* e = nullptr;
    GArray* found = atspi_collection_get_matches(coll, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &e);
    g_object_unref(rule);
    g_object_unref(coll);
    if (e || !found) return std::unexpected(error_of(e));
    AxElementRef out;
    // The first match's reference passes to the new element, and any extra references are
    // released.
    if (found->len > 0) out = std::make_shared<AtspiElement>(g_array_index(found, AtspiAccessible*, 0));
    for (guint i = 1; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
    g_array_free(found, TRUE);
    if (!out) return std::unexpected(AxError{AxStatus::NoValue, "nothing has the focus"});
    return AxValue(out);
  }

  AtspiAccessible* acc_;
};

// The minimum timeout in milliseconds for the first desktop fetch during start-up.
constexpr int kStartupMs = 5000;

class AtspiAccessibility : public Accessibility {
 public:
  explicit AtspiAccessibility(AtspiAccessibilityOptions options) : options_(options) {}

  // Trusted here means the accessibility bus answered within the timeout.
  bool is_process_trusted() override { return accessibility_bus_answers(options_.timeout); }

  std::optional<int32_t> frontmost_app_pid() override { return x11_frontmost_pid(); }

  AxElementRef create_application(int32_t pid) override {
    if (!ensure_init()) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    // Ask the registry itself: the list kept from its announcements can miss
    // an application (a first fetch that timed out stays empty).
    atspi_accessible_clear_cache(desktop);
    AxElementRef out;
    GError* e = nullptr;
    gint n = atspi_accessible_get_child_count(desktop, &e);
    // A child count that cannot be read counts as no applications, so the result is nullptr.
    if (e) {
      g_error_free(e);
      e = nullptr;
      n = 0;
    }
    // The loop stops at the first application whose pid matches.
    for (gint i = 0; i < n && !out; ++i) {
      // An application that has just gone can fail its own reads; the rest
      // of the list still counts.
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &e);
      if (e) {
        g_error_free(e);
        e = nullptr;
      }
      if (!app) continue;
      GError* pe = nullptr;
      guint app_pid = atspi_accessible_get_process_id(app, &pe);
      if (!pe && static_cast<int32_t>(app_pid) == pid) {
        // The matching application's reference passes to the element; every other child is
        // released.
        out = std::make_shared<AtspiElement>(app);
      } else {
        if (pe) g_error_free(pe);
        g_object_unref(app);
      }
    }
    g_object_unref(desktop);
    return out;
  }

 private:
  // libatspi is started only once its bus is known to answer: started
  // without one it has nothing to talk to.
  bool ensure_init() {
    // Once initialisation succeeds the bus is never checked again; a failed attempt leaves
    // initialised_ false, so the next call tries again.
    if (initialised_) return true;
    if (!accessibility_bus_answers(options_.timeout)) return false;
    if (atspi_init() > 1) return false;  // 1: already started by someone else
    // The first call starts the registry, which may take longer than one
    // read should; its application list is fetched then.
    const int ms = static_cast<int>(options_.timeout.count());
    // With the default 500 ms, the first desktop fetch gets 5000 ms and both timeouts then return
    // to 500; with an 8000 ms option, they stay at 8000 throughout.
    atspi_set_timeout(std::max(ms, kStartupMs), std::max(ms, kStartupMs));
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) g_object_unref(desktop);
    atspi_set_timeout(ms, ms);
    initialised_ = true;
    return true;
  }

  AtspiAccessibilityOptions options_;
  bool initialised_ = false;
};

}  // namespace

// Nothing contacts the bus until the first call that needs it.
std::unique_ptr<Accessibility> make_atspi_accessibility(AtspiAccessibilityOptions options) {
  return std::make_unique<AtspiAccessibility>(options);
}

}  // namespace tov::platform
