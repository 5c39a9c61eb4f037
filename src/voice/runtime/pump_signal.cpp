#include "voice/runtime/pump_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tov::voice {
namespace {

// Reads everything waiting on a non-blocking descriptor; whether there was any.
bool drain(int fd) {
  char buf[4096];
  bool any = false;
  while (::read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace

PumpSignal::PumpSignal() : bell_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void PumpSignal::ring() {
  rung_.store(true);
  if (bell_) {
    uint64_t one = 1;
    (void)!::write(bell_.get(), &one, sizeof one);
  }
}

void PumpSignal::pass_begins() { rung_.store(false); }

void PumpSignal::rest(PumpRest rest, std::filesystem::path watched, FileIdentity identity) {
  std::lock_guard l(mu_);
  resting_ = true;
  rest_ = std::move(rest);
  watched_ = std::move(watched);
  identity_ = identity;
}

void PumpSignal::rest(PumpRest rest) {
  std::lock_guard l(mu_);
  resting_ = true;
  rest_ = std::move(rest);
  watched_.reset();
}

void PumpSignal::stay_awake() {
  {
    std::lock_guard l(mu_);
    resting_ = false;
    rest_ = PumpRest{};
    watched_.reset();
  }
  if (bell_) {
    uint64_t one = 1;
    (void)!::write(bell_.get(), &one, sizeof one);
  }
}

bool PumpSignal::wanted(uint64_t now_ms) {
  if (rung_.exchange(false)) return true;
  std::lock_guard l(mu_);
  if (!resting_ || now_ms >= rest_.wake_at_ms) return true;
  if (watched_ && file_identity(*watched_) != identity_) return true;
  return false;
}

bool PumpSignal::resting() {
  std::lock_guard l(mu_);
  return resting_;
}

bool PumpSignal::watch(const std::filesystem::path& page) {
  // Kept from one sleep to the next until they report something: then the
  // page may be another file, and they are made again.
  if (notes_ && watching_ == page) return true;
  notes_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  watching_.reset();
  if (!notes_) return false;
  constexpr uint32_t kFolder = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                               IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  constexpr uint32_t kPage = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(notes_.get(), page.parent_path().c_str(), kFolder) < 0) {
    notes_.reset();
    return false;
  }
  // The page may be a link to a file elsewhere; a missing page is seen through its folder.
  (void)::inotify_add_watch(notes_.get(), page.c_str(), kPage);
  watching_ = page;
  return true;
}

void PumpSignal::wait(uint64_t now_ms) {
  std::optional<std::filesystem::path> page;
  FileIdentity identity;
  uint64_t wake_at = 0;
  {
    std::lock_guard l(mu_);
    if (!resting_) return;
    page = watched_;
    identity = identity_;
    wake_at = rest_.wake_at_ms;
  }
  uint64_t timeout = wake_at > now_ms ? wake_at - now_ms : 0;
  bool watched = false;
  if (page) {
    watched = watch(*page);
    // What the watches reported while Voice was awake is older than the
    // identity below; the page may be another file since, so they are made again.
    if (watched && drain(notes_.get())) {
      notes_.reset();
      watched = watch(*page);
    }
    // Changed before the watch was made: seen now.
    if (file_identity(*page) != identity) return;
    // Without a watch the page is looked at every tick, as while awake.
    if (!watched) timeout = std::min<uint64_t>(timeout, 20);
  } else {
    notes_.reset();
    watching_.reset();
  }
  if (!bell_) timeout = std::min<uint64_t>(timeout, 20);
  pollfd fds[2] = {{bell_.get(), POLLIN, 0}, {watched ? notes_.get() : -1, POLLIN, 0}};
  int ms = timeout >= static_cast<uint64_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(timeout);
  int n = ::poll(fds, 2, ms);
  if (n <= 0) return;
  if (fds[0].revents & POLLIN) drain(bell_.get());
  if (fds[1].revents) {
    notes_.reset();
    watching_.reset();
  }
}

}  // namespace tov::voice
