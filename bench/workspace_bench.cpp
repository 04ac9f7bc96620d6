// The workspace tools against their peers, measured in the same run and reported as ratios
// (ours / peer; below 1 is faster):
//   search   selective patterns of the common shapes (a word, a literal with a class, an
//            alternation, a pattern with no required literal, a short common literal followed
//            by classes and repetitions) over every regular file under /usr/include, each
//            against `rg -j1 -n` over the same files; a selective pattern keeps the search below
//            its record limit, so both sides read every file. One more shape runs on the second
//            engine (a lookbehind of variable length), against rg's search for the same lines
//            without the lookbehind, which rg's own engine does not have;
//   discover a git work tree of 30,000 files built in a temporary directory, against the
//            `git ls-files` run that discovery itself makes;
//   read     a 100-line window from the middle of a 200 MB file, against reading the whole file
//            and against `sed -n` printing the window followed by `wc -l` counting the lines
//            (the two things the answer holds; bench/read-window compares whole processes);
//   write    200 rewrites of a small existing file, against a plain truncating write of it.
// Each side runs alternately with the other, after one warm-up run, with the files in the page
// cache; the ratio is the median of the per-run ratios. Usage: veltane_workspace_bench [--runs N] [--include DIR] [--pattern P]
//                                            [--only search|discover|read|write]
// (--pattern replaces the four search patterns with one.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "norvane/veltane_workspace.hpp"
#include "support/json/value.hpp"
#include "support/os/file.hpp"
#include "support/os/process.hpp"

#include "bench_support.hpp"

namespace {

using namespace veltane;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) { bench::die("workspace_bench", what); }

using bench::median;

using bench::time_ms;

// Runs ours and the peer alternately (after one warm-up each), so that a change in the
// machine's load hits both sides alike, and reports the medians and the median of the
// per-run ratios.
void compare(const char* name, int runs, const std::function<void()>& ours, const char* peer_name,
             const std::function<void()>& peer, const std::function<std::string()>& note) {
  ours();
  peer();
  std::vector<double> ours_ms, peer_ms, ratios;
  for (int i = 0; i < runs; ++i) {
    ours_ms.push_back(time_ms(ours));
    peer_ms.push_back(time_ms(peer));
    ratios.push_back(ours_ms.back() / peer_ms.back());
  }
  std::printf("%-20s ours %9.2f ms   %-16s %9.2f ms   ratio %.2f   %s\n", name, median(ours_ms), peer_name,
              median(peer_ms), median(ratios), note().c_str());
  std::fflush(stdout);
}

os::CapturedOutput run_or_die(const std::string& program, const std::vector<std::string>& args) {
  auto run = os::run_captured(program, args);
  if (!run) die(program + ": " + run.error().display());
  return std::move(*run);
}

json::Array strings_to_json(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = (fs::temp_directory_path() / ("veltane-bench-" + std::to_string(random()))).string();
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct SearchCase {
  std::string shape;
  std::string pattern;
  std::string peer_pattern;  // what rg searches for, when not `pattern`
};

void bench_search_pattern(int runs, const std::string& include, const std::vector<std::string>& files,
                          std::uint64_t bytes, const SearchCase& search_case) {
  const std::string& pattern = search_case.pattern;

  json::Object params{{"cwd", include},
                      {"allowedRoots", json::Array{json::Value(include)}},
                      {"pattern", pattern},
                      {"files", strings_to_json(files)}};
  const std::optional<json::Value> request(json::Value(std::move(params)));
  std::size_t ours_count = 0;
  bool limit = false;
  const std::string& peer_pattern = search_case.peer_pattern.empty() ? pattern : search_case.peer_pattern;
  std::vector<std::string> rg_args{"-j1", "-n", "--no-config", "-e", peer_pattern, "--"};
  rg_args.insert(rg_args.end(), files.begin(), files.end());
  std::size_t rg_count = 0;
  const std::string name = "search " + search_case.shape;
  compare(
      name.c_str(), runs,
      [&] {
        auto result = workspace::handle_workspace_search(request);
        if (!result) die("search: " + result.error());
        ours_count = result->get("matches")->as_array().size();
        limit = result->get("limitReached")->as_bool();
      },
      "rg -j1 -n",
      [&] {
        const auto run = run_or_die("rg", rg_args);
        if (run.exit_code > 1) die("rg failed: " + run.err);
        rg_count = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
      },
      [&] {
        return "/" + pattern + "/ " + std::to_string(files.size()) + " files, " +
               std::to_string(bytes / (1024 * 1024)) + " MiB, matches " + std::to_string(ours_count) +
               (limit ? " (limit)" : "") + " vs " + std::to_string(rg_count);
      });
}

void bench_search(int runs, const std::string& include, const std::vector<SearchCase>& cases) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(include, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  for (const SearchCase& search_case : cases) bench_search_pattern(runs, include, files, bytes, search_case);
}

void bench_discover(int runs) {
  TempDir tree;
  constexpr int kDirs = 300;
  constexpr int kFilesPerDir = 100;
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = fs::path(tree.path()) / "src" / ("module" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << d << ' ' << f;
  }
  std::ofstream(fs::path(tree.path()) / ".gitignore") << "ignored/\n";
  run_or_die("git", {"-C", tree.path(), "init", "-q"});
  run_or_die("git", {"-C", tree.path(), "add", "-A"});
  // Untracked and ignored files too, so git's walk of the working tree has work to do.
  fs::create_directories(fs::path(tree.path()) / "ignored");
  for (int f = 0; f < 1000; ++f) {
    std::ofstream(fs::path(tree.path()) / "ignored" / ("i" + std::to_string(f))) << f;
    std::ofstream(fs::path(tree.path()) / "src" / ("untracked" + std::to_string(f))) << f;
  }

  json::Object params{{"cwd", tree.path()}, {"allowedRoots", json::Array{json::Value(tree.path())}}};
  const std::optional<json::Value> request(json::Value(std::move(params)));
  std::size_t ours_count = 0;
  std::size_t git_count = 0;
  compare(
      "discover", runs,
      [&] {
        auto result = workspace::handle_workspace_discover(request);
        if (!result) die("discover: " + result.error());
        ours_count = result->get("files")->as_array().size();
      },
      "git ls-files",
      [&] {
        const auto run =
            run_or_die("git", {"-C", tree.path(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
        git_count = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\0'));
      },
      [&] { return std::to_string(ours_count) + " vs " + std::to_string(git_count) + " files"; });
}

void bench_read(int runs) {
  TempDir dir;
  const std::string file = dir.path() + "/big.txt";
  constexpr std::size_t kLines = 3'276'800;  // 64-byte lines: 200 MiB
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(63, 'x');
    line += '\n';
    for (std::size_t i = 0; i < kLines; ++i) {
      const std::string number = std::to_string(i);
      std::copy(number.begin(), number.end(), line.begin());
      out << line;
    }
  }
  const std::uint64_t offset = kLines / 2;
  json::Object params{{"cwd", dir.path()},
                      {"allowedRoots", json::Array{json::Value(dir.path())}},
                      {"path", "big.txt"},
                      {"offset", offset},
                      {"limit", 100}};
  const std::optional<json::Value> request(json::Value(std::move(params)));
  const auto ours = [&] {
    auto result = workspace::handle_workspace_read(request);
    if (!result) die("read: " + result.error());
  };
  compare(
      "read", runs, ours, "whole-file read",
      [&] {
        auto bytes = os::read_file(file);
        if (!bytes) die("read_file: " + bytes.error().display());
      },
      [] { return std::string("200 MiB file, 100 lines from the middle"); });
  const std::string range = std::to_string(offset) + "," + std::to_string(offset + 99) + "p";
  compare(
      "read", runs, ours, "sed -n + wc -l",
      [&] {
        run_or_die("sed", {"-n", range, file});
        run_or_die("wc", {"-l", file});
      },
      [] { return std::string(); });
}

// A small rewrite of an existing file, as an agent's edit loop makes them, many times per run.
// The floor is the plain truncating whole-file write of the same bytes.
void bench_write(int runs) {
  TempDir dir;
  const std::string file = dir.path() + "/small.txt";
  const std::string content = std::string(2000, 'w') + "\n";
  constexpr int kWrites = 200;
  if (auto made = os::write_file(file, content); !made) die("write_file: " + made.error().display());
  json::Object params{{"cwd", dir.path()},
                      {"allowedRoots", json::Array{json::Value(dir.path())}},
                      {"path", "small.txt"},
                      {"content", content}};
  const std::optional<json::Value> request(json::Value(std::move(params)));
  compare(
      "write", runs,
      [&] {
        for (int i = 0; i < kWrites; ++i) {
          auto result = workspace::handle_workspace_write(request);
          if (!result) die("write: " + result.error());
        }
      },
      "truncating write",
      [&] {
        for (int i = 0; i < kWrites; ++i) {
          if (auto written = os::write_file(file, content); !written) die("write_file: " + written.error().display());
        }
      },
      [] { return std::to_string(kWrites) + " rewrites of a 2001-byte file"; });
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  std::string include = "/usr/include";
  std::vector<SearchCase> cases{
      {"word", R"(\bfallocate\b)", ""},
      {"class", R"(sched_[gs]etaffinity)", ""},
      {"alternation", R"(\b(?:fallocate|posix_fadvise|readahead)\b)", ""},
      {"no-literal", R"(\d{6,}[uU]?[lL]{2})", ""},
      {"literal-classes", R"(int\s+\w+\[\d{4,}\])", ""},
      {"lookbehind", R"((?<=#define\s+\w+\s+)0x[0-9a-f]{12,})", R"(#define\s+\w+\s+0x[0-9a-f]{12,})"},
  };
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--include") include = argv[i + 1];
    else if (option == "--pattern") cases = {{"pattern", argv[i + 1], ""}};
    else if (option == "--only") only = argv[i + 1];
    else die("unknown option " + option);
  }
  if (only.empty() || only == "search") bench_search(runs, include, cases);
  if (only.empty() || only == "discover") bench_discover(runs);
  if (only.empty() || only == "read") bench_read(runs);
  if (only.empty() || only == "write") bench_write(runs);
  return 0;
}
