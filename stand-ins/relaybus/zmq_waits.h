// ZeroMQ's calls, as the broker's door and its clients wait in them. A signal that reaches a
// thread while it waits in ZeroMQ ends the call with EINTR (cppzmq throws it as zmq::error_t)
// whenever the process has a handler installed without SA_RESTART, as a fuzzer's or a
// profiler's timer does. A signal is no answer and no failure: the call is made again, and a
// wait with a deadline waits only for what is left of it.
#pragma once
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <zmq.hpp>

namespace relaybus::zmqwait {

using Clock = std::chrono::steady_clock;

// `call()` again for as long as a signal interrupts it; any other failure is thrown on.
template <typename Call>
auto Retrying(Call call) {
  for (;;) {
    try {
      return call();
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
    }
  }
}

// zmq::poll until one of `items` is ready or `deadline` has passed; without a deadline, until
// one is ready. The count of ready items, 0 at the deadline.
inline int Poll(std::vector<zmq::pollitem_t>& items, std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::chrono::milliseconds wait{-1};  // no time limit
    if (deadline) {
      // Rounded up: a wait rounded down to 0 ms would spin through the last millisecond.
      wait = std::max(std::chrono::milliseconds(0),
                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    }
    try {
      return zmq::poll(items, wait);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
    }
  }
}

}  // namespace relaybus::zmqwait
