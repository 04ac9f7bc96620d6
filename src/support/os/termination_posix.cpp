/*
 * A handler and ordinary code share one atomic integer: the handler stores the first signal's
 * number there, and the query turns it into a name.
 */
#include <signal.h>

#include <atomic>

#include "support/os/termination.hpp"

namespace veltane::os {

namespace {

std::atomic<int> noted_signal{0};

void on_termination_request(int signo) {
  int none = 0;
  if (noted_signal.compare_exchange_strong(none, signo)) return;
  // A later signal of any of the three kinds gets here. It stays blocked while its handler runs,
  // so the raised one ends the process on return.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signo, &action, nullptr);
  ::raise(signo);
}

}  // namespace

void note_termination_requests() {
  struct sigaction action {};
  action.sa_handler = on_termination_request;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signo, &action, nullptr);
}

std::optional<std::string_view> noted_termination_request() {
  switch (noted_signal.load()) {
    case 0: return std::nullopt;
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a termination signal";
  }
}

void termination_request_handled() {}

}  // namespace veltane::os
