/*
 * Sender and Receiver share one ChannelState through a shared_ptr; each operation takes its mutex,
 * and each change wakes every waiter on its single condition variable. Senders are counted and can
 * be copied, while the one Receiver a channel gets is move-only. When the receiver goes, the queue
 * is cleared and sends fail with Disconnected; when all senders go, the receiver drains what is
 * left and then sees Disconnected. Capacity zero makes a rendezvous: send queues into a single
 * slot and waits until a receiver has taken it, judged by the running counts pushed and taken.
 */
#pragma once
// Channels between threads: bounded, unbounded and rendezvous queues with
// disconnect detection, and a one-shot reply with a deadline.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace tov {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Disconnected, Timeout };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  // Capacity is never used directly for room; room() maps 0 to a single slot.
  size_t capacity;  // 0: rendezvous
  // Starts at 1 for the Sender that bounded_channel makes; each copy adds one and each release
  // takes one away.
  size_t senders = 1;
  size_t receivers = 1;
  // Items leave in FIFO order, so a sender whose item was numbered n by pushed knows it was handed
  // over once taken reaches n.
  size_t taken = 0;  // rendezvous: items handed over so far
  size_t pushed = 0;
  // Lets try_send on a rendezvous channel succeed only while a receiver is blocked in recv or
  // recv_until.
  size_t waiting = 0;  // receivers blocked in recv
  explicit ChannelState(size_t cap) : capacity(cap) {}
  size_t room() const { return capacity == 0 ? 1 : capacity; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  // Only copies change the count; a move leaves the source with a null state, so its destructor
  // releases nothing.
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) { std::lock_guard l(s_->mu); ++s_->senders; }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  // Taking the argument by value makes copy assignment count through the copy constructor; the old
  // state is released before the new one is taken over.
  Sender& operator=(Sender o) noexcept { release(); s_ = std::move(o.s_); return *this; }
  ~Sender() { release(); }

  // Never waits: Full when no room (a rendezvous channel needs a waiting receiver).
  std::optional<SendError> try_send(T v) {
    if (!s_) return SendError::Disconnected;
    std::lock_guard l(s_->mu);
    if (s_->receivers == 0) return SendError::Disconnected;
    if (s_->items.size() >= s_->room()) return SendError::Full;
    // The check above leaves the queue empty here, so a rendezvous try_send needs at least one
    // receiver already waiting.
    if (s_->capacity == 0 && s_->waiting <= s_->items.size()) return SendError::Full;
    s_->items.push_back(std::move(v));
    ++s_->pushed;
    s_->cv.notify_all();
    return std::nullopt;
  }

  // Waits for room (and, on a rendezvous channel, until the value is taken).
  std::optional<SendError> send(T v) {
    if (!s_) return SendError::Disconnected;
    std::unique_lock l(s_->mu);
    // Only a gone receiver or free room ends the wait; senders leaving does not matter here.
    s_->cv.wait(l, [&] { return s_->receivers == 0 || s_->items.size() < s_->room(); });
    if (s_->receivers == 0) return SendError::Disconnected;
    s_->items.push_back(std::move(v));
    size_t mine = ++s_->pushed;
    s_->cv.notify_all();
    if (s_->capacity == 0) {
      // mine is this item's number; if the receiver goes first, its release has cleared the queue
      // and this send reports Disconnected with the value lost.
      s_->cv.wait(l, [&] { return s_->taken >= mine || s_->receivers == 0; });
      if (s_->taken < mine) return SendError::Disconnected;
    }
    return std::nullopt;
  }

  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return s_->receivers == 0;
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() { release(); }

 private:
  void release() {
    if (!s_) return;
    { std::lock_guard l(s_->mu); --s_->senders; s_->cv.notify_all(); }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept { release(); s_ = std::move(o.s_); return *this; }
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard l(s_->mu);
    return take_locked();
  }

  std::expected<T, RecvError> recv() {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock l(s_->mu);
    // Counting this receiver and waking waiters lets a rendezvous try_send see that someone is
    // ready to take.
    ++s_->waiting;
    s_->cv.notify_all();
    // Items still queued are returned before Disconnected is reported, even after every sender has
    // gone.
    s_->cv.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    --s_->waiting;
    return take_locked();
  }

  template <class Clock, class Dur>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    if (!s_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock l(s_->mu);
    ++s_->waiting;
    s_->cv.notify_all();
    bool ready = s_->cv.wait_until(l, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
    --s_->waiting;
    // Timeout only when neither an item nor the loss of all senders came before the deadline.
    if (!ready) return std::unexpected(RecvError::Timeout);
    return take_locked();
  }

  template <class Rep, class Per>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Per> d) {
    // The deadline is measured on steady_clock, so changes to the wall clock do not move it.
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  bool is_disconnected() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    // Not disconnected while queued items remain to be read.
    return s_->senders == 0 && s_->items.empty();
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() { release(); }

 private:
  // Inlined into a receiver's loop, g++ 12 takes the members of a moved
  // std::variant for maybe-uninitialized (a known false positive of <variant>).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::expected<T, RecvError> take_locked() {
    if (s_->items.empty())
      return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    ++s_->taken;
    s_->cv.notify_all();
    return v;
  }
#pragma GCC diagnostic pop
  void release() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      --s_->receivers;
      // Queued items are dropped because no one can read them any more.
      s_->items.clear();
      s_->cv.notify_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  // The largest size_t as capacity means room never runs out in practice.
  return bounded_channel<T>(std::numeric_limits<size_t>::max());
}

template <class T>
std::pair<Sender<T>, Receiver<T>> rendezvous_channel() {
  return bounded_channel<T>(0);
}

// A channel for exactly one answer.
template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot_channel() {
  // Capacity 1 lets the single answer be sent without waiting for the receiver.
  return bounded_channel<T>(1);
}

}  // namespace tov
