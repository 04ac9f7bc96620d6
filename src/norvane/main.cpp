#include <string>
#include <vector>

#include "norvane/server.hpp"
#include "support/os/stdio.hpp"

int main(int argc, char** argv) {
  veltane::os::ignore_broken_pipe_signal();
  // A controlling program or terminal that ends norvane by signal gets the orderly stop, so
  // running commands do not outlive it.
  veltane::os::end_input_on_termination_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = veltane::core::run_core(args);
  // Leave without static destructors: threads such as the job reaper may still run.
  veltane::os::exit_immediately(status);
}
