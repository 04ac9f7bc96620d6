// Foreground commands through norvane against starting the same stand-in PowerShell directly
// and waiting for it, in the same run: one trivial command at a time (latency), and 100 at
// once. The reference pays for the process start and the pipes too, so the ratio shows what
// the request path, the threads and the 10 ms wait loop add.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/os/environment.hpp"
#include "support/os/process.hpp"
#include "temp_tree.hpp"

#include "bench_support.hpp"
#include "norvane_process.hpp"

namespace {

using namespace veltane;

const std::string kStandIn = std::string(VELTANE_SYSROOT_DIR) + "/System32/WindowsPowerShell/v1.0/powershell.exe";
const std::vector<std::string> kArgs = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                        "Bypass",  "-Command",   "exit 0"};

[[noreturn]] void die(const std::string& what) { bench::die("command_bench", what); }

std::string read_to_end(os::ReadPipe& pipe) {
  std::string out;
  char buffer[8192];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) die("read: " + n.error().display());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// The stand-in started the way the command runner starts it: new process group, null stdin,
// both outputs piped and read to their end.
os::SpawnedChild start_stand_in() {
  os::SpawnOptions options;
  options.program = kStandIn;
  options.args = kArgs;
  options.out = os::Stdio::pipe();
  options.err = os::Stdio::pipe();
  options.new_process_group = true;
  auto spawned = os::spawn(options);
  if (!spawned) die("spawn: " + spawned.error().display());
  return std::move(*spawned);
}

void finish(os::SpawnedChild& spawned) {
  read_to_end(*spawned.out);
  read_to_end(*spawned.err);
  auto code = spawned.child.wait();
  if (!code || *code != 0) die("stand-in did not exit 0");
}

// One norvane for the whole benchmark, driven over its standard streams.
class Norvane {
 public:
  Norvane() : dir_(tree_.root()) {}

  std::string request(int id) const {
    return "{\"protocolVersion\":1,\"requestId\":\"b" + std::to_string(id) +
           "\",\"method\":\"veltane.command.run\",\"params\":{\"cwd\":\"" + dir_ + "\",\"allowedRoots\":[\"" + dir_ +
           "\"],\"command\":\"exit 0\"}}\n";
  }
  void send(const std::string& lines) { process_.send(lines); }
  std::string read_line() {
    std::string line = process_.read_answer();
    if (line.find("\"exitCode\":0") == std::string::npos) die("unexpected answer: " + line);
    return line;
  }

 private:
  veltane::testing::TempTree tree_;
  std::string dir_;
  bench::NorvaneProcess process_;
};

Norvane& norvane() {
  static Norvane instance;
  return instance;
}

void BM_StandInDirect(benchmark::State& state) {
  for (auto _ : state) {
    os::SpawnedChild spawned = start_stand_in();
    finish(spawned);
  }
}

void BM_CommandThroughNorvane(benchmark::State& state) {
  Norvane& n = norvane();
  int id = 0;
  for (auto _ : state) {
    n.send(n.request(++id));
    n.read_line();
  }
}

constexpr int kConcurrent = 100;

void BM_StandInDirect100(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<os::SpawnedChild> children;
    children.reserve(kConcurrent);
    for (int i = 0; i < kConcurrent; ++i) children.push_back(start_stand_in());
    for (auto& child : children) finish(child);
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

// The same 100 starts, each from a thread of its own as norvane does it.
void BM_StandInDirect100Threads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(kConcurrent);
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([] {
        os::SpawnedChild spawned = start_stand_in();
        finish(spawned);
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

void BM_CommandThroughNorvane100(benchmark::State& state) {
  Norvane& n = norvane();
  int id = 0;
  for (auto _ : state) {
    std::string batch;
    for (int i = 0; i < kConcurrent; ++i) batch += n.request(++id);
    n.send(batch);
    for (int i = 0; i < kConcurrent; ++i) n.read_line();
  }
  state.SetItemsProcessed(state.iterations() * kConcurrent);
}

BENCHMARK(BM_StandInDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandThroughNorvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandInDirect100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandInDirect100Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandThroughNorvane100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
