#pragma once
// Start-up reconciliation of the job store with the job directories: jobs.start writes a
// directory, then a row, then `requestClaimed` true into job.json, and a norvane that ended in
// between (or a lost store, or a claim never followed by a job) leaves the two out of step.
// Run once per start-up, before the first request; it reads and writes only job.json and
// never touches a runner's state.
//
// Messages ("{}" is the system error or the database error):
//   "Unable to create jobs directory: {}", "Unable to prepare job request scan: {}",
//   "Unable to decode job request row: {}", "Unable to remove stale job request: {}",
//   "Unable to list jobs directory: {}", "Unable to read existing job request: {}",
//   the messages of mark_request_claimed, "Unable to reconcile current job request: {}".

#include <chrono>
#include <expected>
#include <string>

#include "norvane/jobs/store.hpp"

namespace veltane::jobs {

inline constexpr std::chrono::milliseconds kReconcileGrace{5000};

// Deletes rows that point to no job once they are older than `grace`; gives every directory
// whose job.json says `requestClaimed` true its row (the oldest job winning a shared request);
// finishes an unclaimed directory whose row exists and removes one whose row does not once it
// is older than `grace`. Entries that are not well-formed job directories are left alone.
std::expected<void, std::string> reconcile_job_requests(const std::string& state_directory, JobStore& store,
                                                        std::chrono::milliseconds grace);

}  // namespace veltane::jobs
