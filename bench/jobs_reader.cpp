// The reference of the jobs-visit benchmark: a plain program that lists a jobs directory and
// reads and parses the two files of every job, `job.json` and `state.json`, by their paths, with
// the JSON reader norvane uses. Prints the number of files parsed.
// Usage: veltane_jobs_reader JOBS_DIRECTORY
#include <cstdio>
#include <string>

#include "support/json/reader.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

int main(int argc, char** argv) {
  using namespace veltane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltane_jobs_reader JOBS_DIRECTORY\n");
    return 2;
  }
  const std::string jobs = argv[1];
  auto entries = os::read_dir(jobs);
  if (!entries) {
    std::fprintf(stderr, "veltane_jobs_reader: %s\n", entries.error().display().c_str());
    return 1;
  }
  std::size_t parsed = 0;
  for (const os::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink || !entry.name.starts_with("job_")) continue;
    const std::string job = os::path::join(jobs, entry.name);
    for (const char* name : {"job.json", "state.json"}) {
      auto bytes = os::read_file(os::path::join(job, name));
      if (bytes && json::parse(*bytes)) ++parsed;
    }
  }
  std::printf("%zu\n", parsed);
  return 0;
}
