#pragma once
// The run-wide state that norvane builds at start-up and lends to the request handlers.

#include <optional>
#include <string>

#include "norvane/jobs/reaper.hpp"
#include "norvane/jobs/store.hpp"

namespace veltane::core {

struct CoreContext {
  // Present only with --job-runner; dropping it lets the job reaper end.
  std::optional<jobs::ReaperChannel::Sender> reaper_sender;
  // Exactly as given on the command line, untrimmed.
  std::optional<std::string> state_directory;
  std::optional<std::string> job_runner_path;
  // Open only with a state directory and without --services-only.
  std::optional<jobs::JobStore> job_store;
};

}  // namespace veltane::core
