// The Runtime artifact digest against its peers, measured in the same run and reported as
// ratios of throughput (ours / peer; above 1 is faster):
//   large  a tree of --large-files files holding --large-mb MB in all, against OpenSSL's own
//          SHA-256 over the same number of bytes held in memory (the digest's ceiling), and
//          against `sha256sum` over the same files;
//   small  a tree of --small-files files of 200 bytes each, against `sha256sum` over them.
// The trees are built in a temporary directory and are in the page cache; each side runs
// alternately with the other after one warm-up, and the ratio is the median of the per-run
// ratios. Usage: veltane_artifact_bench [--runs N] [--large-mb M] [--large-files N] [--small-files N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/digest/sha256.hpp"
#include "support/os/clock.hpp"

#include "bench_support.hpp"

namespace {

using namespace veltane;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) { bench::die("artifact_bench", what); }

using bench::median;

using bench::time_ms;

void compare(const std::string& name, int runs, double megabytes, const std::function<void()>& ours,
             const char* peer_name, const std::function<void()>& peer) {
  ours();
  peer();
  std::vector<double> ours_ms, peer_ms, ratios;
  for (int i = 0; i < runs; ++i) {
    ours_ms.push_back(time_ms(ours));
    peer_ms.push_back(time_ms(peer));
    ratios.push_back(peer_ms.back() / ours_ms.back());
  }
  std::printf("%-6s ours %8.1f ms (%7.0f MB/s)  %-18s %8.1f ms (%7.0f MB/s)  throughput ratio %.2f\n", name.c_str(),
              median(ours_ms), megabytes / (median(ours_ms) / 1000), peer_name, median(peer_ms),
              megabytes / (median(peer_ms) / 1000), median(ratios));
}

void write_tree(const fs::path& root, std::size_t files, std::size_t bytes_each) {
  std::string content(bytes_each, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + 7) % 251);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % 100));
    fs::create_directories(dir);
    content[0] = static_cast<char>(i);
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary).write(content.data(),
                                                                             static_cast<std::streamsize>(content.size()));
  }
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::size_t large_mb = 1024;
  std::size_t large_files = 2000;
  std::size_t small_files = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t value = std::stoul(argv[i + 1]);
    if (flag == "--runs") runs = static_cast<int>(value);
    else if (flag == "--large-mb") large_mb = value;
    else if (flag == "--large-files") large_files = value;
    else if (flag == "--small-files") small_files = value;
    else die("unknown flag " + flag);
  }
  const fs::path base = fs::temp_directory_path() / ("veltane-artifact-bench-" + std::to_string(os::current_process_id()));
  const fs::path large = base / "large";
  const fs::path small = base / "small";
  write_tree(large, large_files, large_mb * 1024 * 1024 / large_files);
  write_tree(small, small_files, 200);
  const double large_total = static_cast<double>(large_files * (large_mb * 1024 * 1024 / large_files)) / 1e6;
  const double small_total = static_cast<double>(small_files * 200) / 1e6;

  auto digest = [](const fs::path& root) {
    return [root] {
      if (!runtime_artifact::digest_runtime_artifact(root.string())) die("digest failed");
    };
  };
  // OpenSSL over the same byte count, fed in the digest's own chunk size.
  std::string chunk(runtime_artifact::kReadChunk, 'x');
  const std::size_t large_bytes = large_files * (large_mb * 1024 * 1024 / large_files);
  auto openssl = [&] {
    digest::Sha256 state;
    for (std::size_t done = 0; done < large_bytes; done += chunk.size()) {
      state.update(std::string_view(chunk).substr(0, std::min(chunk.size(), large_bytes - done)));
    }
    (void)state.finish();
  };
  auto sha256sum = [](const fs::path& root) {
    return [root] { run_or_die("find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null"); };
  };

  compare("large", runs, large_total, digest(large), "OpenSSL in memory", openssl);
  compare("large", runs, large_total, digest(large), "sha256sum", sha256sum(large));
  compare("small", runs, small_total, digest(small), "sha256sum", sha256sum(small));
  fs::remove_all(base);
  return 0;
}
