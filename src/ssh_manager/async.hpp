#pragma once
// Small waiting primitives for coroutines on the runtime, usable from any thread.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velcor::ssh {

namespace detail {

// A completion handler as a copyable callable, resumed on its own executor.
template <class... Args, class Handler>
std::function<void(Args...)> resumable(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared](Args... args) {
    auto ex = asio::get_associated_executor(*shared);
    asio::post(ex, [shared, ... args = std::move(args)]() mutable { std::move(*shared)(std::move(args)...); });
  };
}

}  // namespace detail

// A one-time value handed from any thread to one waiting coroutine.
template <class T>
class OneShot {
 public:
  // The first value wins; later ones are dropped.
  void set(T value) {
    std::function<void(T)> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value || state_->delivered) return;
      if (!state_->waiter) {
        state_->value.emplace(std::move(value));
        return;
      }
      waiter = std::move(state_->waiter);
      state_->delivered = true;
    }
    waiter(std::move(value));
  }

  bool is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->delivered;
  }

  // Waits without a time limit; only one wait per OneShot.
  asio::awaitable<T> wait() {
    auto state = state_;
    auto initiate = [state](auto handler) {
      std::unique_lock lock(state->mutex);
      auto resume = detail::resumable<T>(std::move(handler));
      if (state->value) {
        T v = std::move(*state->value);
        state->value.reset();
        state->delivered = true;
        lock.unlock();
        resume(std::move(v));
        return;
      }
      state->waiter = std::move(resume);
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiate, asio::use_awaitable);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::optional<T> value;
    std::function<void(T)> waiter;
    bool delivered = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velcor::ssh
