// The job runner from its start to the terminal state in state.json, for a trivial PowerShell
// job, against starting the same stand-in PowerShell directly with its output appended to a log
// and waiting for it, in the same run. The difference is what the runner adds: its own start,
// reading the input, two durable state writes, and the 20 ms supervision poll.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/powershell.hpp"
#include "support/os/environment.hpp"
#include "support/os/file.hpp"
#include "support/os/process.hpp"

#include "bench_support.hpp"

namespace {

using namespace veltane;

const std::string kStandIn = std::string(VELTANE_SYSROOT_DIR) + "/System32/WindowsPowerShell/v1.0/powershell.exe";
constexpr const char* kCommand = "exit 0";

[[noreturn]] void die(const std::string& what) { bench::die("pellick_bench", what); }

// One job directory for the whole run, laid out as norvane lays it out.
class JobDir {
 public:
  JobDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltane-pellick-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp");
    dir_ = pattern;
    write("command.sh", kCommand);
    write("runner-input.json", "{\"cwd\":\"" + dir_ + "\",\"commandFile\":\"" + path("command.sh") + "\",\"logFile\":\"" +
                                   path("output.log") + "\",\"stateFile\":\"" + path("state.json") +
                                   "\",\"cancelFile\":\"" + path("cancel-requested") + "\"}\n");
  }
  ~JobDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  void write(const std::string& name, const std::string& text) {
    if (!os::write_file(path(name), text)) die("write " + name);
  }
  std::string dir_;
};

JobDir& job_dir() {
  static JobDir instance;
  return instance;
}

// The stand-in as the runner starts it: the prelude before the command text, new process
// group, null stdin, both outputs appended to the job log.
void BM_StandInDirect(benchmark::State& state) {
  JobDir& job = job_dir();
  std::vector<std::string> args(shared::kPowerShellFixedArguments.begin(), shared::kPowerShellFixedArguments.end());
  args.push_back(std::string(shared::kUtf8OutputPrelude) + kCommand);
  for (auto _ : state) {
    auto log = os::open_for_append(job.path("output.log"));
    if (!log) die("open log");
    os::SpawnOptions options;
    options.program = kStandIn;
    options.args = args;
    options.cwd = job.dir();
    options.out = os::Stdio::from(*log);
    options.err = os::Stdio::from(*log);
    options.new_process_group = true;
    auto spawned = os::spawn(options);
    if (!spawned) die("spawn stand-in: " + spawned.error().display());
    auto code = spawned->child.wait();
    if (!code || *code != 0) die("stand-in did not exit 0");
  }
}

void BM_PellickTrivialJob(benchmark::State& state) {
  JobDir& job = job_dir();
  const auto env = os::adjusted_environment(os::environment(), {}, {{"SystemRoot", VELTANE_SYSROOT_DIR}});
  for (auto _ : state) {
    state.PauseTiming();
    (void)os::remove_file(job.path("state.json"));
    state.ResumeTiming();
    os::SpawnOptions options;
    options.program = VELTANE_PELLICK_PATH;
    options.args = {job.path("runner-input.json")};
    options.env = env;
    auto spawned = os::spawn(options);
    if (!spawned) die("spawn pellick: " + spawned.error().display());
    auto code = spawned->child.wait();
    if (!code || *code != 0) die("pellick did not exit 0");
    state.PauseTiming();
    auto written = os::read_file(job.path("state.json"));
    if (!written || written->find("\"status\": \"succeeded\"") == std::string::npos) die("job did not succeed");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StandInDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PellickTrivialJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
