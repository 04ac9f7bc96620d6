// The job runner's entry: one argument, the path of the job's runner input file.
#include <string>
#include <vector>

#include "pellick/runner.hpp"
#include "support/os/stdio.hpp"

int main(int argc, char** argv) {
  // A job log or standard error that has gone away must be an error value, not death.
  veltane::os::ignore_broken_pipe_signal();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return veltane::pellick::runner_main(args);
}
