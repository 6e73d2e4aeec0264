// A Go-like channel: buffered (capacity > 0) or unbuffered (capacity 0: send blocks until a
// receiver takes the value). Closing wakes everyone; receives drain what is buffered, then
// report closed. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace wdl {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0);

  // Blocks until the value is taken (unbuffered) or buffered. False when the channel is closed.
  bool send(T value);
  // Sends only if that needs no waiting (a free buffer slot, or a receiver already waiting).
  bool trySend(T value);
  // Blocks until a value arrives; nullopt when closed and drained.
  std::optional<T> receive();
  std::optional<T> tryReceive();
  // Waits at most `timeout` of real time. Use the Clock overload for code under virtual time: with
  // a FakeClock it does not wait but advances the clock by the time-out when nothing is there.
  std::optional<T> receiveFor(std::chrono::nanoseconds timeout);
  std::optional<T> receiveFor(Clock& clock, std::chrono::nanoseconds timeout);

  void close();
  bool closed() const;
  size_t size() const;  // buffered values
  size_t capacity() const { return capacity_; }

 private:
  // ... implementation details
};

}  // namespace wdl
