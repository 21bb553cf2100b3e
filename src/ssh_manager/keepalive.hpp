#pragma once
// When a connection sends keep-alives and when it gives up on a silent server.

#include <chrono>

namespace velcor::ssh {

class KeepAliveTimer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Expiry {
    send,     // send one keep-alive now
    counted,  // the key exchange is not done yet: nothing is sent, the count still goes up
    give_up,  // more keep-alives unanswered than allowed: end with "Keepalive timeout"
  };

  KeepAliveTimer(Clock::duration interval, unsigned max_unanswered, Clock::time_point now)
      : interval_(interval), max_(max_unanswered), deadline_(now + interval) {}

  // Any packet from the server: the count starts over, and so does the wait.
  void packet_received(Clock::time_point now) {
    unanswered_ = 0;
    deadline_ = now + interval_;
  }

  Clock::time_point deadline() const { return deadline_; }
  unsigned unanswered() const { return unanswered_; }

  // Called once the deadline has passed; the next wait starts from `now`.
  Expiry expire(Clock::time_point now, bool key_exchange_done) {
    if (unanswered_ > max_) return Expiry::give_up;
    ++unanswered_;
    deadline_ = now + interval_;
    return key_exchange_done ? Expiry::send : Expiry::counted;
  }

 private:
  Clock::duration interval_;
  unsigned max_;
  unsigned unanswered_ = 0;
  Clock::time_point deadline_;
};

}  // namespace velcor::ssh
