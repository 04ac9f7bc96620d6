#pragma once
// Named threads whose start can fail as a value and whose abnormal end (an escaped exception)
// is seen by the joiner instead of ending the process.

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/os/error.hpp"

namespace veltane::os {

// Names the calling thread; the platform may keep only a prefix (Linux keeps 15 bytes).
void set_current_thread_name(std::string_view name);

// The platform's error for a thread the C++ library could not start, from the code of its
// std::system_error: an errno value (the generic category) is an errno value on POSIX and the
// matching Win32 error on Windows.
Error thread_start_error(const std::error_code& code);

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::thread thread, std::shared_ptr<std::optional<T>> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    release();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
    return *this;
  }
  // A handle that is neither joined nor released lets the thread run on by itself.
  ~JoinHandle() { release(); }

  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread; nullopt when its body ended abnormally.
  std::optional<T> join() {
    if (thread_.joinable()) thread_.join();
    if (!result_) return std::nullopt;
    auto out = std::move(*result_);
    result_.reset();
    return out;
  }

  // Lets the thread run to its end without anyone waiting for it.
  void release() {
    if (thread_.joinable()) thread_.detach();
    result_.reset();
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<T>> result_;
};

struct Unit {};

// Starts `body` on a new thread named `name`. A body returning void yields Unit.
template <typename F, typename R = std::invoke_result_t<F>,
          typename T = std::conditional_t<std::is_void_v<R>, Unit, R>>
std::expected<JoinHandle<T>, Error> spawn_thread(std::string name, F body) {
  auto result = std::make_shared<std::optional<T>>();
  try {
    std::thread thread([name = std::move(name), body = std::move(body), result]() mutable {
      set_current_thread_name(name);
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          result->emplace();
        } else {
          result->emplace(body());
        }
      } catch (...) {
        // Left empty: the joiner sees an abnormal end.
      }
    });
    return JoinHandle<T>(std::move(thread), std::move(result));
  } catch (const std::system_error& e) {
    return std::unexpected(thread_start_error(e.code()));
  }
}

}  // namespace veltane::os
