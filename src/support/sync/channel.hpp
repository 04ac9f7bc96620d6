#pragma once
// An unbounded first-in-first-out channel with any number of senders and one receiver. Sending
// never blocks and fails only once the receiver is gone; receiving waits until a value arrives
// or every sender is gone and nothing is left.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltane::sync {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Set while the receiver sleeps, so that senders wake it only when it needs waking.
    bool receiver_waiting = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver no longer exists; the value is dropped then.
    bool send(T value) const {
      if (!state_) return false;
      bool wake;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        wake = state_->receiver_waiting;
      }
      if (wake) state_->ready.notify_one();
      return true;
    }

    void reset() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next value; nullopt once every sender is gone and the queue is empty.
    std::optional<T> receive() {
      std::unique_lock lock(state_->mutex);
      state_->receiver_waiting = true;
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      state_->receiver_waiting = false;
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

    // Like receive, waiting at most `timeout`; nullopt on timeout too.
    template <typename Duration>
    std::optional<T> receive_for(Duration timeout) {
      std::unique_lock lock(state_->mutex);
      state_->receiver_waiting = true;
      state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
      state_->receiver_waiting = false;
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

    // Drops the receiving end: later sends fail and queued values are discarded.
    void close() {
      if (!state_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
      }
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace veltane::sync
