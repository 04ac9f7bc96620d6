#pragma once
// The retention sweep that every jobs.start runs first: jobs that finished more than thirty days
// ago are removed with their rows in the job store.
//
// Messages: "Unable to list jobs for retention: {}", "Unable to prune completed job {}: {}",
// "Unable to remove retained job request: {}" ("{}" the system or database error).

#include <cstdint>
#include <expected>
#include <string>

namespace veltane::jobs {

class JobStore;

// A job completed this long ago or less survives the retention sweep.
inline constexpr std::uint64_t kJobRetentionMillis = 2'592'000'000;

// Removes finished jobs of "{state_dir}/jobs" older than the retention period, and their rows
// when there is a store. Entries that cannot be read or shown are passed over; the first failed
// removal ends the sweep. A missing jobs directory is nothing to sweep.
std::expected<void, std::string> sweep_retained_jobs(const std::string& state_dir, JobStore* store);

}  // namespace veltane::jobs
