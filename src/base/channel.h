// A Go-like channel: buffered (capacity > 0) or unbuffered (capacity 0: send blocks until a
// receiver takes the value). Closing wakes everyone; receives drain what is buffered, then
// report closed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/clock.h"
#include "base/mutex.h"

namespace wdl {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is taken (unbuffered) or buffered. False when the channel is closed.
  [[nodiscard]] bool send(T value) EXCLUDES(mu_);
  // Sends only if that needs no waiting (a free buffer slot, or a receiver already waiting).
  bool trySend(T value) EXCLUDES(mu_);
  // Blocks until a value arrives; nullopt when closed and drained.
  std::optional<T> receive() EXCLUDES(mu_);
  std::optional<T> tryReceive() EXCLUDES(mu_);
  // Waits at most `timeout` of real time. Use the Clock overload for code under virtual time: with
  // a FakeClock it does not wait but advances the clock by the time-out when nothing is there.
  std::optional<T> receiveFor(std::chrono::nanoseconds timeout) EXCLUDES(mu_);
  std::optional<T> receiveFor(Clock& clock, std::chrono::nanoseconds timeout) EXCLUDES(mu_);

  void close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);  // buffered values
  size_t capacity() const { return capacity_; }
  // Senders blocked in an unbuffered send(), whose values a receiver would take at once.
  size_t waitingSenders() const EXCLUDES(mu_);

 private:
  // A receiver blocked in receive(): a sender may hand it a value directly.
  struct WaitingReceiver {
    std::optional<T> value;
    std::condition_variable cv;
  };
  // A sender blocked in an unbuffered send(): a receiver takes its value directly.
  struct WaitingSender {
    explicit WaitingSender(T* v) : value(v) {}
    T* value;
    bool taken = false;
    std::condition_variable cv;
  };

  // Hands value to the oldest waiting receiver; receivers_ is not empty.
  void handOffLocked(T&& value) REQUIRES(mu_);

  // Takes a value without waiting, from the buffer or a blocked sender.
  std::optional<T> takeLocked() REQUIRES(mu_);
  // Waits until a value arrives, the channel closes or `deadline` passes (nullopt: no deadline).
  std::optional<T> wait(UniqueMutexLock& lock,
                        std::optional<std::chrono::steady_clock::time_point> deadline)
      REQUIRES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;  // also guards the waiters' fields; each waiter sleeps on its own condition
  std::condition_variable roomCv_;        // buffered senders waiting for a free slot
  std::deque<T> buffer_ GUARDED_BY(mu_);  // at most capacity_ values
  std::deque<WaitingReceiver*> receivers_ GUARDED_BY(mu_);  // blocked receivers without a value,
                                                            // oldest first
  std::deque<WaitingSender*> senders_ GUARDED_BY(mu_);  // blocked unbuffered senders, oldest first
  bool closed_ GUARDED_BY(mu_) = false;
};

template <class T>
std::optional<T> Channel<T>::takeLocked() {
  if (!buffer_.empty()) {
    std::optional<T> v(std::move(buffer_.front()));
    buffer_.pop_front();
    roomCv_.notify_one();
    return v;
  }
  if (!senders_.empty()) {
    WaitingSender* s = senders_.front();
    senders_.pop_front();
    std::optional<T> v(std::move(*s->value));
    s->taken = true;
    s->cv.notify_one();
    return v;
  }
  return std::nullopt;
}

template <class T>
void Channel<T>::handOffLocked(T&& value) {
  WaitingReceiver* r = receivers_.front();
  receivers_.pop_front();
  r->value.emplace(std::move(value));
  r->cv.notify_one();
}

template <class T>
bool Channel<T>::send(T value) {
  UniqueMutexLock lock(mu_);
  if (closed_) return false;
  if (!receivers_.empty()) {
    handOffLocked(std::move(value));
    return true;
  }
  if (capacity_ > 0) {
    lock.wait(roomCv_, [&]() REQUIRES(mu_) {
      return closed_ || buffer_.size() < capacity_ || !receivers_.empty();
    });
    if (closed_) return false;
    if (!receivers_.empty()) {
      handOffLocked(std::move(value));
    } else {
      buffer_.push_back(std::move(value));
    }
    return true;
  }
  WaitingSender self(&value);
  senders_.push_back(&self);
  lock.wait(self.cv, [&]() REQUIRES(mu_) { return closed_ || self.taken; });
  if (self.taken) return true;
  // Closed before anyone took it: withdraw the value.
  for (auto it = senders_.begin(); it != senders_.end(); ++it) {
    if (*it == &self) {
      senders_.erase(it);
      break;
    }
  }
  return false;
}

template <class T>
bool Channel<T>::trySend(T value) {
  MutexLock lock(mu_);
  if (closed_) return false;
  if (!receivers_.empty()) {
    handOffLocked(std::move(value));
    return true;
  }
  if (buffer_.size() < capacity_) {
    buffer_.push_back(std::move(value));
    return true;
  }
  return false;
}

template <class T>
std::optional<T> Channel<T>::wait(UniqueMutexLock& lock,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (auto v = takeLocked()) return v;
  if (closed_) return std::nullopt;
  WaitingReceiver self;
  receivers_.push_back(&self);
  auto ready = [&]() REQUIRES(mu_) { return self.value.has_value() || closed_; };
  if (deadline) {
    lock.waitUntil(self.cv, *deadline, ready);
  } else {
    lock.wait(self.cv, ready);
  }
  if (!self.value) {
    for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
      if (*it == &self) {
        receivers_.erase(it);
        break;
      }
    }
  }
  return std::move(self.value);
}

template <class T>
std::optional<T> Channel<T>::receive() {
  UniqueMutexLock lock(mu_);
  return wait(lock, std::nullopt);
}

template <class T>
std::optional<T> Channel<T>::tryReceive() {
  MutexLock lock(mu_);
  return takeLocked();
}

template <class T>
std::optional<T> Channel<T>::receiveFor(std::chrono::nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A time-out too long to add to the clock means no deadline at all.
  if (timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  UniqueMutexLock lock(mu_);
  return wait(lock, deadline);
}

template <class T>
std::optional<T> Channel<T>::receiveFor(Clock& clock, std::chrono::nanoseconds timeout) {
  auto* fake = dynamic_cast<FakeClock*>(&clock);
  if (!fake) return receiveFor(timeout);
  std::optional<T> v;
  bool isClosed;
  {
    MutexLock lock(mu_);
    v = takeLocked();
    isClosed = closed_;
  }
  if (!v && !isClosed && timeout > std::chrono::nanoseconds::zero()) fake->advance(timeout);
  return v;
}

template <class T>
void Channel<T>::close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (WaitingReceiver* r : receivers_) r->cv.notify_one();
  for (WaitingSender* s : senders_) s->cv.notify_one();
  roomCv_.notify_all();
}

template <class T>
bool Channel<T>::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

template <class T>
size_t Channel<T>::size() const {
  MutexLock lock(mu_);
  return buffer_.size();
}

template <class T>
size_t Channel<T>::waitingSenders() const {
  MutexLock lock(mu_);
  return senders_.size();
}

}  // namespace wdl
