// One large request line through norvane against Python's json.loads of the same text, measured
// in the same run: the peak resident memory of each process (the operating system's own account
// of the finished child) and their ratio (ours / Python's; at or below 1 is leaner). The line is
// a health request whose params hold one array of a million small objects:
//   listing  {"id":N,"name":"item-0000000","size":N,"kind":"file","ok":true,"path":"src/dir/f000000"},
//            about 100 bytes each, 100 MB in all (the figure to watch);
//   scalars  {"a":1,"b":"xy","c":true,"d":null,"e":2.5,"f":"abcdefgh"}, the members Python keeps
//            cheapest (shared small integers and constants);
//   strings  {"id":N,"name":"item-0000000-abcdef","kind":"file-entry-kind-0","ok":true}, strings
//            just past the length a std::string holds inline, where Python's strings cost least
//            against ours;
//   pairs    {"a":1,"b":"xy"}.
// Each side runs alternately with the other, after one warm-up run, with the line in the page
// cache; the ratio is the median of the per-run ratios.
// Usage: veltane_large_request_bench [--runs N] [--only listing|scalars|strings|pairs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/json/value.hpp"

#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace veltane;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) { bench::die("large_request_bench", what); }

constexpr int kObjects = 1'000'000;

std::string padded(int n, int width) {
  std::string digits = std::to_string(n);
  return std::string(static_cast<std::size_t>(width) - std::min(digits.size(), static_cast<std::size_t>(width)), '0') +
         digits;
}

std::string object_text(const std::string& shape, int i) {
  if (shape == "listing") {
    return "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + padded(i, 7) + "\",\"size\":" + std::to_string(i * 7) +
           ",\"kind\":\"file\",\"ok\":true,\"path\":\"src/dir/f" + padded(i, 6) + "\"}";
  }
  if (shape == "scalars") return R"({"a":1,"b":"xy","c":true,"d":null,"e":2.5,"f":"abcdefgh"})";
  if (shape == "strings") {
    return "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + padded(i, 7) + "-abcdef\",\"kind\":\"file-entry-kind-" +
           std::to_string(i % 10) + "\",\"ok\":true}";
  }
  return R"({"a":1,"b":"xy"})";
}

void write_line(const fs::path& path, const std::string& shape) {
  std::string line = R"({"protocolVersion":1,"requestId":"a","method":"health","params":{"x":[)";
  for (int i = 0; i < kObjects; ++i) {
    if (i > 0) line += ',';
    line += object_text(shape, i);
  }
  line += "]}}\n";
  std::ofstream out(path, std::ios::binary);
  out << line;
  if (!out.flush()) die("cannot write " + path.string());
}

// Runs `argv` with the file as its standard input and returns its peak resident memory in
// megabytes; its standard output is returned in `output`.
double peak_mb(const std::vector<std::string>& args, const fs::path& input, std::string& output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  output.clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " did not exit cleanly");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void compare(const std::string& shape, int runs, const fs::path& dir) {
  const fs::path line = dir / (shape + ".json");
  write_line(line, shape);
  const double text_mb = static_cast<double>(fs::file_size(line)) / 1e6;
  const std::vector<std::string> ours = {VELTANE_NORVANE_PATH};
  const std::vector<std::string> python = {"python3", "-c", "import json,sys; json.loads(sys.stdin.read())"};
  std::string output;
  const auto run_ours = [&] {
    const double mb = peak_mb(ours, line, output);
    if (output.rfind(R"({"ok":true,)", 0) != 0) die("norvane did not answer the request: " + output.substr(0, 200));
    return mb;
  };
  const auto run_python = [&] { return peak_mb(python, line, output); };
  run_ours();
  run_python();
  std::vector<double> ours_mb, python_mb, ratios;
  for (int i = 0; i < runs; ++i) {
    ours_mb.push_back(run_ours());
    python_mb.push_back(run_python());
    ratios.push_back(ours_mb.back() / python_mb.back());
  }
  std::printf("%-8s %6.1f MB line   ours %7.1f MB peak   python json.loads %7.1f MB peak   ratio %.2f\n",
              shape.c_str(), text_mb, bench::median(ours_mb), bench::median(python_mb), bench::median(ratios));
  std::fflush(stdout);
  fs::remove(line);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--only") only = argv[i + 1];
  }
  std::printf("json::Value %zu bytes, object member %zu bytes; %d objects a line\n", sizeof(json::Value),
              sizeof(json::Object::Member), kObjects);
  std::string pattern = (fs::temp_directory_path() / "veltane-large-request-XXXXXX").string();
  if (!mkdtemp(pattern.data())) die("cannot create a temporary directory");
  const fs::path dir = pattern;
  for (const char* shape : {"listing", "scalars", "strings", "pairs"}) {
    if (only.empty() || only == shape) compare(shape, runs, dir);
  }
  fs::remove_all(dir);
}
