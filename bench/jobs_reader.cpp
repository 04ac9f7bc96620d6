// The references of the jobs-visit benchmark: a plain program that lists a jobs directory and
// reads and parses the two files of every job, `job.json` and `state.json`, by their paths, with
// the JSON reader norvane uses; and, with --reads-only, the reads alone, made as norvane's visit
// makes them (relative to the jobs directory, into one buffer) and parsed not at all: the floor
// of any visit that reads both files. Prints the number of files read.
// Usage: veltane_jobs_reader [--reads-only] JOBS_DIRECTORY
#include <cstdio>
#include <cstring>
#include <string>

#include "support/json/reader.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"

int main(int argc, char** argv) {
  using namespace veltane;
  const bool reads_only = argc == 3 && std::strcmp(argv[1], "--reads-only") == 0;
  if (argc != 2 && !reads_only) {
    std::fprintf(stderr, "usage: veltane_jobs_reader [--reads-only] JOBS_DIRECTORY\n");
    return 2;
  }
  const std::string jobs = argv[argc - 1];
  auto dir = os::open_directory(jobs);
  auto entries = dir ? os::read_dir(*dir) : std::unexpected(dir.error());
  if (!entries) {
    std::fprintf(stderr, "veltane_jobs_reader: %s\n", entries.error().display().c_str());
    return 1;
  }
  std::size_t read = 0;
  std::string buffer;
  for (const os::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink || !entry.name.starts_with("job_")) continue;
    const std::string job = os::path::join(jobs, entry.name);
    for (const char* name : {"job.json", "state.json"}) {
      if (reads_only) {
        if (os::read_guarded_in(*dir, entry.name, name, 1 << 20, os::FinalLink::Follow, buffer)) ++read;
        continue;
      }
      auto bytes = os::read_file(os::path::join(job, name));
      if (bytes && json::parse(*bytes)) ++read;
    }
  }
  std::printf("%zu\n", read);
  return 0;
}
