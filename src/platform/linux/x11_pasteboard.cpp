/*
 * Runs the X clipboard on its own display connection and hidden window, with every Xlib call made
 * on one thread. Public methods wrap their work as commands, queue them under mu_, wake the thread
 * through a pipe, and wait for an answer for a bounded time, falling back to a given value. The
 * thread loops: handle pending events, run queued commands, flush, then poll the X socket and the
 * pipe. XFixes notifications bump count_, which change_count() reports. own() fills offer_, which
 * serve() hands to requestors. copy_offer() converts another owner's targets one by one within a
 * time budget.
 */
#include "platform/linux/x11_pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/linux/x11_errors.h"

namespace tov::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Latin-1 for the STRING target; nothing when the text has characters beyond it.
std::optional<std::string> latin1_of(const std::string& utf8) {
  // Invalid UTF-8 gives nothing as well.
  if (!is_valid_utf8(utf8)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = utf8_next(utf8, i);
    // For example "é" (U+00E9) becomes the single byte 0xE9, while "€" (U+20AC) gives nothing, and
    // set_string() then offers no STRING.
    if (c > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// What XGetWindowProperty returned for the transfer property.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;  // format 32: the values as `long`s, as Xlib hands them over
};

class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard(Display* dpy, Window win, int xfixes_event_base, UniqueFd wake_read, UniqueFd wake_write,
                X11PasteboardOptions options)
      : dpy_(dpy),
        win_(win),
        xfixes_event_base_(xfixes_event_base),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        options_(options) {
    // Interned once, before the thread starts.
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    incr_ = atom("INCR");
    transfer_ = atom("_TOVALMERE_CLIPBOARD");
    time_probe_ = atom("_TOVALMERE_TIME");
    long ext = XExtendedMaxRequestSize(dpy_);
    long words = ext > 0 ? ext : XMaxRequestSize(dpy_);
    // The largest property one request can write, less 1024 bytes of room for the request itself.
    // With 65535 words this is 262140 − 1024 = 261116 bytes. serve() refuses larger entries.
    max_offer_bytes_ = static_cast<size_t>(words) * 4 - 1024;
  }

  ~X11Pasteboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard l(mu_);
        // Set under mu_ so run() sees it at its next check; wake() breaks its poll.
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    // The thread has been joined, so these Xlib calls no longer share the display with it.
    stop_quieting_x_errors_on(dpy_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
    // After this line, only the clipboard thread uses the display.
    pthread_setname_np(thread_.native_handle(), "tovalmere-clip");
  }

  uint64_t change_count() override {
    // The fallback is the count as it stood when the call was made.
    return call<uint64_t>([this] { return sync_count(); }, options_.wait, count_.load());
  }

  std::vector<PasteboardItem> copy_items() override {
    // Allows the whole conversion budget plus one wait for the command to be taken up.
    return call<std::vector<PasteboardItem>>([this] { return copy_offer(); }, options_.copy_budget + options_.wait, {});
  }

  uint64_t clear_contents() override {
    return call<uint64_t>(
        [this] {
          // An empty offer still takes ownership from any other owner. Requestors then get only
          // TARGETS and TIMESTAMP, and copy_items() returns nothing.
          own({});
          // The round trip lets the notification of our own ownership change be counted.
          return sync_count();
        },
        options_.wait * 2, count_.load());
  }

  bool set_string(const std::string& text) override {
    // The same text is offered under the X target name and the MIME type.
    std::vector<PasteboardData> offer = {{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}};
    if (auto latin1 = latin1_of(text)) offer.push_back({"STRING", *latin1});
    return call<bool>([this, offer = std::move(offer)] { return own(offer); }, options_.wait * 2, false);
  }

  bool write_items(const std::vector<PasteboardItem>& items) override {
    // The X clipboard holds one item: the types of all items, the first of each name.
    std::vector<PasteboardData> offer;
    // Items [{A:x, B:y}, {A:z, C:w}] give the offer A:x, B:y, C:w.
    for (const auto& item : items)
      for (const auto& d : item.types)
        if (std::none_of(offer.begin(), offer.end(), [&](const auto& o) { return o.type == d.type; }))
          offer.push_back(d);
    return call<bool>([this, offer = std::move(offer)] { return own(offer); }, options_.wait * 2, false);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void wake() {
    char b = 1;
    // The pipe is nonblocking. A write to a full pipe fails and is dropped, but the bytes already
    // in it still wake the poll.
    while (::write(wake_write_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }

  // Runs `fn` on the clipboard thread and waits for it, at most `bound`;
  // `fallback` when the thread does not answer in time or has ended.
  template <class T>
  T call(std::function<T()> fn, std::chrono::milliseconds bound, T fallback) {
    auto [tx, rx] = oneshot_channel<T>();
    {
      std::lock_guard l(mu_);
      // Once stopping or ended, no thread will take up the command. A queued command whose caller
      // gave up still runs later; its answer is just not awaited.
      if (stopping_ || ended_) return fallback;
      commands_.push_back([fn = std::move(fn), tx = std::move(tx)]() mutable { tx.try_send(fn()); });
    }
    wake();
    auto answer = rx.recv_timeout(bound);
    return answer ? std::move(*answer) : fallback;
  }

  void run() {
    int xfd = ConnectionNumber(dpy_);
    for (;;) {
      // Events go first so that each command starts from the current state.
      drain_events();
      for (;;) {
        std::function<void()> cmd;
        {
          std::lock_guard l(mu_);
          // When stopping, the commands still queued are skipped.
          if (stopping_ || commands_.empty()) break;
          cmd = std::move(commands_.front());
          commands_.pop_front();
        }
        cmd();
        // Handles the events the command's requests produced.
        drain_events();
      }
      {
        std::lock_guard l(mu_);
        if (stopping_) break;
      }
      // Requests queued by commands must reach the server before the thread sleeps, or their
      // replies never come.
      XFlush(dpy_);
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      // Waits with no timeout; only X input or a wake-up returns.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A broken X socket ends the thread, and every later call returns its fallback.
      if (n < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) break;
      if (fds[1].revents) {
        char buf[64];
        // Empties the pipe; the nonblocking read stops once nothing is left.
        while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
        }
      }
    }
    std::lock_guard l(mu_);
    ended_ = true;
    commands_.clear();  // their callers see the channel close and fall back
  }

  void drain_events() {
    // Xlib may already hold events read from the socket, which poll() would not report, so they
    // are handled here.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
  }

  // One round trip: every change the server made before now has been counted.
  uint64_t sync_count() {
    // XSync returns only after the server handled every earlier request, so each notification sent
    // before then is queued and counted by the drain.
    XSync(dpy_, False);
    drain_events();
    return count_.load();
  }

  void handle(XEvent& ev) {
    if (ev.type == xfixes_event_base_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      // Every owner change counts, our own included.
      if (n.selection == clipboard_) count_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        // Another client took the clipboard; the offer goes.
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == win_) {
          owned_ = false;
          offer_.clear();
        }
        break;
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      default:
        break;
    }
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = dpy_;
    answer.requestor = req.requestor;
    answer.selection = req.selection;
    answer.target = req.target;
    answer.time = req.time;
    // None tells the requestor the request was refused. This is what it gets when we do not own
    // the clipboard or lack the target.
    answer.property = None;
    // Old clients name no property: the target's name serves.
    Atom property = req.property == None ? req.target : req.property;
    if (owned_ && req.selection == clipboard_) {
      if (req.target == targets_) {
        // The list holds TARGETS, TIMESTAMP and the interned atom of each offered type.
        std::vector<Atom> list = {targets_, timestamp_};
        for (const auto& d : offer_) list.push_back(atom(d.type.c_str()));
        XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        answer.property = property;
      } else if (req.target == timestamp_) {
        // The server time at which ownership was taken.
        long t = static_cast<long>(owned_since_);
        XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        answer.property = property;
      } else {
        for (const auto& d : offer_) {
          // Entries too large for one request are skipped, so the request is refused.
          if (atom(d.type.c_str()) != req.target || d.bytes.size() > max_offer_bytes_) continue;
          // A TEXT request is answered with data typed UTF8_STRING.
          Atom type = req.target == text_ ? utf8_ : req.target;
          XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(d.bytes.data()), static_cast<int>(d.bytes.size()));
          answer.property = property;
          break;
        }
      }
    }
    // Sent with an empty event mask, the event goes to the client that created the requestor
    // window.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
  }

  // Waits for an event that `match` accepts, handling every other event meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match, Deadline deadline) {
    int xfd = ConnectionNumber(dpy_);
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The matching event is returned without being handled. Every other event is handled, so
        // requests from other clients are still served during the wait.
        if (match(ev)) return ev;
        handle(ev);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{xfd, POLLIN, 0};
      // left is truncated to whole milliseconds. Adding 1 keeps poll from returning just before
      // the deadline and looping without sleeping; the value is capped at INT_MAX.
      int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX)));
      // EINTR simply goes round the loop again.
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) return std::nullopt;
    }
  }

  // A server timestamp, from a zero-length append to a property of our window.
  std::optional<Time> server_time() {
    // An append of zero bytes changes nothing but still makes the server send PropertyNotify, and
    // that event carries the server time. The ICCCM asks for a real time rather than CurrentTime
    // when taking a selection.
    XChangeProperty(dpy_, win_, time_probe_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == time_probe_;
        },
        std::chrono::steady_clock::now() + options_.wait);
    if (!ev) return std::nullopt;
    return ev->xproperty.time;
  }

  bool own(std::vector<PasteboardData> offer) {
    auto t = server_time();
    if (!t) return false;
    XSetSelectionOwner(dpy_, clipboard_, win_, *t);
    // The server ignores XSetSelectionOwner when the time is older than the last change, so
    // ownership is confirmed by asking.
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
      owned_ = false;
      offer_.clear();
      return false;
    }
    owned_ = true;
    owned_since_ = *t;
    offer_ = std::move(offer);
    return true;
  }

  std::optional<Property> read_property(bool remove) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of LONG_MAX / 4 in 32-bit units reads the whole property. With remove set, the
    // property is deleted once read.
    if (XGetWindowProperty(dpy_, win_, transfer_, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return std::nullopt;
    Property p{type, format, {}};
    if (data) {
      // Format-32 data comes as longs: 3 atoms on a 64-bit build give 24 bytes.
      size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
      p.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    return p;
  }

  // Asks the owner for one target and reads the answer, in increments when it sends them so.
  // `answered` tells a refusal from silence.
  std::optional<Property> convert(Atom target, Deadline budget_end, bool* answered = nullptr) {
    // Each wait is bounded by one wait period and by the overall budget, whichever ends first.
    Deadline deadline = std::min(budget_end, std::chrono::steady_clock::now() + options_.wait);
    // Removes any earlier value so it cannot be taken for the answer.
    XDeleteProperty(dpy_, win_, transfer_);
    XConvertSelection(dpy_, clipboard_, target, transfer_, win_, CurrentTime);
    auto ev = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                 e.xselection.selection == clipboard_ && e.xselection.target == target;
        },
        deadline);
    // True whenever a SelectionNotify arrived, even a refusal with property None.
    if (answered) *answered = ev.has_value();
    if (!ev || ev->xselection.property == None) return std::nullopt;
    // For INCR, deleting the property tells the owner to send the first chunk.
    auto p = read_property(true);
    if (!p || p->type != incr_) return p;
    Property whole{None, 8, {}};
    for (;;) {
      Deadline chunk_deadline = std::min(budget_end, std::chrono::steady_clock::now() + options_.wait);
      auto chunk_ev = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == transfer_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          chunk_deadline);
      if (!chunk_ev) return std::nullopt;
      // Deleting each chunk asks the owner for the next one.
      auto chunk = read_property(true);
      if (!chunk) return std::nullopt;
      // A zero-length chunk ends the transfer. The type and format are taken from the last chunk
      // that held data.
      if (chunk->bytes.empty()) return whole;
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.bytes += chunk->bytes;
    }
  }

  std::vector<PasteboardItem> copy_offer() {
    if (owned_) {
      // Our own offer is returned without asking the server.
      if (offer_.empty()) return {};
      return {PasteboardItem{offer_}};
    }
    // With no owner at all, nothing is asked for.
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return {};
    Deadline budget_end = std::chrono::steady_clock::now() + options_.copy_budget;
    std::vector<Atom> wanted;
    bool answered = false;
    if (auto list = convert(targets_, budget_end, &answered); list && list->format == 32) {
      const long* atoms = reinterpret_cast<const long*>(list->bytes.data());
      // The targets arrive as longs; duplicates are dropped.
      for (size_t i = 0; i < list->bytes.size() / sizeof(long); ++i) {
        Atom a = static_cast<Atom>(atoms[i]);
        if (std::find(wanted.begin(), wanted.end(), a) == wanted.end()) wanted.push_back(a);
      }
    } else if (answered) {
      wanted = {utf8_, XA_STRING};  // an owner that cannot list its targets
    } else {
      return {};  // an owner that does not answer at all
    }
    // Targets that name protocol requests rather than data are never converted.
    static const char* const not_data[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                           "INSERT_SELECTION", "INSERT_PROPERTY"};
    PasteboardItem item;
    for (Atom a : wanted) {
      char* name = XGetAtomName(dpy_, a);
      if (!name) continue;
      std::string type = name;
      XFree(name);
      if (std::any_of(std::begin(not_data), std::end(not_data), [&](const char* n) { return type == n; })) continue;
      auto data = convert(a, budget_end);
      // Only 8-bit data is kept; targets whose conversion fails or times out are left out.
      if (data && data->format == 8) item.types.push_back({type, std::move(data->bytes)});
    }
    if (item.types.empty()) return {};
    return {std::move(item)};
  }

  Display* dpy_;
  Window win_;
  int xfixes_event_base_;
  UniqueFd wake_read_, wake_write_;
  X11PasteboardOptions options_;
  Atom clipboard_, targets_, timestamp_, utf8_, text_, incr_, transfer_, time_probe_;
  // The largest offered entry serve() will hand out.
  size_t max_offer_bytes_ = 0;

  // Guards commands_, stopping_ and ended_ between the callers and the clipboard thread.
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
  // Atomic because callers read it for their fallback while the thread adds to it.
  std::atomic<uint64_t> count_{0};

  // Touched by the clipboard thread only.
  bool owned_ = false;
  // Stays CurrentTime until the first successful own().
  Time owned_since_ = CurrentTime;
  std::vector<PasteboardData> offer_;
};

}  // namespace

std::expected<std::unique_ptr<Pasteboard>, PasteboardError> make_x11_pasteboard(X11PasteboardOptions options) {
  // With no display named, Xlib uses the DISPLAY environment variable.
  Display* dpy = XOpenDisplay(options.display ? options.display->c_str() : nullptr);
  if (!dpy) return std::unexpected(PasteboardError{"the X display could not be opened"});
  ::fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
  // Asks for XFixes version 5.0; the server answers with the version it supports.
  int event_base = 0, error_base = 0, major = 5, minor = 0;
  // Without XFixes there is no way to learn of clipboard owner changes.
  if (!XFixesQueryExtension(dpy, &event_base, &error_base) || !XFixesQueryVersion(dpy, &major, &minor)) {
    XCloseDisplay(dpy);
    return std::unexpected(PasteboardError{"the X server does not offer XFixes"});
  }
  // Quieted before any request on this connection, so an X error here does not end the process.
  quiet_x_errors_on(dpy);
  // An unmapped 1×1 window, used both as the owner and as the requestor.
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  // Property events are needed for server_time() and for INCR transfers.
  XSelectInput(dpy, win, PropertyChangeMask);
  // Owner changes, the owner's window being destroyed and the owner's client closing each produce
  // a notification, and each is counted.
  XFixesSelectSelectionInput(dpy, win, XInternAtom(dpy, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Setup requests are processed before the thread takes over the display.
  XSync(dpy, False);
  int pipe_fds[2];
  // Nonblocking, so wake() never blocks and run() can empty the pipe.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_quieting_x_errors_on(dpy);
    XCloseDisplay(dpy);
    return std::unexpected(PasteboardError{"the clipboard's wake-up pipe could not be made"});
  }
  auto board = std::make_unique<X11Pasteboard>(dpy, win, event_base, UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]),
                                               options);
  try {
    board->start();
  } catch (const std::system_error&) {
    // The board is destroyed on return. Its thread never started, so the destructor only stops
    // quieting, destroys the window and closes the display.
    return std::unexpected(PasteboardError{"the clipboard thread could not be started"});
  }
  return board;
}

}  // namespace tov::platform
