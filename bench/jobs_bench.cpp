// Background jobs through norvane: how long jobs.start takes to answer (median and p99 over
// the run) and how long until the job's state.json says "running", against starting the same
// stand-in PowerShell directly (spawn returned, and until it has exited); and jobs.list and
// jobs.status over a state directory holding 1,000 finished jobs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/os/environment.hpp"
#include "support/os/file.hpp"
#include "support/os/process.hpp"

#include "bench_support.hpp"
#include "norvane_process.hpp"

namespace {

using namespace veltane;
using Clock = std::chrono::steady_clock;

const std::string kStandIn = std::string(VELTANE_SYSROOT_DIR) + "/System32/WindowsPowerShell/v1.0/powershell.exe";

[[noreturn]] void die(const std::string& what) { bench::die("jobs_bench", what); }

std::string job_id(long n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "job_00000000-0000-0000-0000-%012ld", n);
  return buffer;
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltane-jobs-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp");
  return pattern;
}

// One norvane with a state directory and pellick, driven over its standard streams.
class Norvane {
 public:
  explicit Norvane(std::string state_dir)
      : state_dir_(std::move(state_dir)), process_({"--state-dir", state_dir_, "--job-runner", VELTANE_PELLICK_PATH}) {}
  const std::string& state_dir() const { return state_dir_; }

  std::string call(const std::string& method, const std::string& params) {
    process_.send("{\"protocolVersion\":1,\"requestId\":\"b" + std::to_string(++id_) + "\",\"method\":\"" + method +
                  "\",\"params\":" + params + "}\n");
    return process_.read_answer();
  }

 private:
  std::string state_dir_;
  bench::NorvaneProcess process_;
  long id_ = 0;
};

std::string start_params(long n, const std::string& created_at) {
  return "{\"requestId\":\"req-" + std::to_string(n) +
         "\",\"workspaceId\":\"ws\",\"ownerId\":\"o\",\"oauthClientId\":\"c\",\"jobId\":\"" + job_id(n) +
         "\",\"createdAt\":\"" + created_at + "\",\"cwd\":\"/\",\"displayCommand\":\"exit 0\",\"command\":\"exit 0\"}";
}

bool state_says_running_or_later(const std::string& path) {
  auto text = os::read_file(path);
  return text && text->find("\"status\"") != std::string::npos;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros, const char* prefix) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters[std::string(prefix) + "_p50_us"] = at(0.5);
  state.counters[std::string(prefix) + "_p99_us"] = at(0.99);
}

// The reference: the stand-in started the way pellick starts it, until spawn returns and
// until it has exited.
void BM_StandInDirect(benchmark::State& state) {
  std::vector<double> spawned_us;
  for (auto _ : state) {
    const auto begin = Clock::now();
    os::SpawnOptions options;
    options.program = kStandIn;
    options.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "exit 0"};
    options.new_process_group = true;
    auto spawned = os::spawn(options);
    if (!spawned) die("spawn stand-in: " + spawned.error().display());
    spawned_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    (void)spawned->child.wait();
  }
  report_percentiles(state, spawned_us, "spawn");
}

// jobs.start answered, then the job's state file until pellick has written a state. A fixed
// number of starts: every start sweeps the jobs directory, which grows with each job.
void BM_JobsStart(benchmark::State& state) {
  Norvane n(make_temp_dir());
  std::vector<double> answer_us;
  std::vector<double> running_us;
  long next = 0;
  for (auto _ : state) {
    const long id = ++next;
    const auto begin = Clock::now();
    n.call("jobs.start", start_params(id, "2024-01-01T00:00:00.000Z"));
    const auto answered = Clock::now();
    const std::string state_file = n.state_dir() + "/jobs/" + job_id(id) + "/state.json";
    while (!state_says_running_or_later(state_file)) {
    }
    const auto running = Clock::now();
    answer_us.push_back(std::chrono::duration<double, std::micro>(answered - begin).count());
    running_us.push_back(std::chrono::duration<double, std::micro>(running - begin).count());
  }
  report_percentiles(state, answer_us, "answer");
  report_percentiles(state, running_us, "state");
  std::filesystem::remove_all(n.state_dir());
}

// A state directory with 1,000 finished jobs, shared by the list and status benchmarks.
const std::string& thousand_jobs_dir() {
  static const std::string dir = [] {
    std::string root = make_temp_dir();
    for (long i = 0; i < 1000; ++i) {
      const std::string job = root + "/jobs/" + job_id(i);
      std::filesystem::create_directories(job);
      std::ofstream(job + "/job.json") << "{\"jobId\":\"" << job_id(i)
                                       << "\",\"workspaceId\":\"ws\",\"createdAt\":\"2024-01-01T00:00:00.000Z\","
                                          "\"runnerPid\":4000000000,\"requestId\":\"r"
                                       << i << "\",\"command\":\"exit 0\",\"cwd\":\"/\"}";
      std::ofstream(job + "/state.json") << "{\"completedAt\":\"2024-01-01T00:00:01.000Z\",\"exitCode\":0,"
                                            "\"signal\":null,\"startedAt\":\"2024-01-01T00:00:00.000Z\","
                                            "\"status\":\"succeeded\"}";
      std::ofstream(job + "/output.log") << "done\n";
    }
    return root;
  }();
  return dir;
}

void BM_JobsList1000(benchmark::State& state) {
  Norvane n(thousand_jobs_dir());
  for (auto _ : state) n.call("jobs.list", "{\"limit\":100}");
}

void BM_JobsStatus1000(benchmark::State& state) {
  Norvane n(thousand_jobs_dir());
  long i = 0;
  for (auto _ : state) n.call("jobs.status", "{\"jobId\":\"" + job_id(i++ % 1000) + "\"}");
}

BENCHMARK(BM_StandInDirect)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_JobsStart)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_JobsList1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobsStatus1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
