#include "shared/jobs/markers.hpp"

#include "shared/jobs/atomic_write.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

bool marker_exists(const std::string& path) { return os::metadata(path).has_value(); }

std::expected<void, std::string> write_cancel_request(const JobPaths& paths) {
  return replace_file_atomically(paths.cancel_file, utc_timestamp_text() + "\n");
}

std::string timeout_marker_path(const std::string& state_file) {
  std::string directory = os::path::parent(state_file).value_or("");
  if (directory.empty()) directory = ".";
  return os::path::join(directory, kTimeoutMarkerFileName);
}

std::expected<void, os::Error> write_timeout_marker(const std::string& state_file) {
  // Owner only, and never through a link planted in the marker's place.
  auto file = os::create_private(timeout_marker_path(state_file));
  if (!file) {
    // The marker's existence is what counts; the first writer's content stays.
    if (file.error().kind == os::ErrorKind::AlreadyExists) return {};
    return std::unexpected(file.error());
  }
  if (auto written = os::write_all(*file, utc_timestamp_text() + "\n"); !written) return written;
  return os::sync(*file);
}

}  // namespace veltane::jobs
