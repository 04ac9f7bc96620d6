// Pipelined health requests through norvane's standard streams, against a pass-through line
// server in the same run. Prints requests per second for both and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

// Each iteration starts a fresh child server, pipes all the requests into it and counts the answer
// lines, so process start and exit are part of the measured time. The reporter keeps each
// benchmark's item rate as it prints the results, and main reads those rates after the run to
// print the ratio.
extern char** environ;

namespace {

// Starts `program`, writes `count` request lines from a second thread and reads until every
// answer line has arrived.
void pump(const char* program, int count) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the duplicates on 0 and 1. If it inherited in[1], it would
  // hold its own input open and never see the end of it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent holds this write end, the read loop below cannot reach end of file.
  close(out[1]);

  // Writing and reading must overlap: with one thread, both sides could block on full pipes.
  std::thread writer([fd = in[1], count] {
    std::string batch;
    for (int i = 0; i < count; ++i) {
      batch += "{\"protocolVersion\":1,\"requestId\":\"r" + std::to_string(i) + "\",\"method\":\"health\"}\n";
      if (batch.size() > 32768 || i + 1 == count) {
        const char* p = batch.data();
        std::size_t left = batch.size();
        while (left > 0) {
          const ssize_t n = write(fd, p, left);
          if (n <= 0) std::abort();
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        batch.clear();
      }
    }
    // Ends the child's input; its exit then closes the output and ends the read loop.
    close(fd);
  });

  int lines = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    // Counting newlines keeps the total right when an answer is split across two reads.
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  writer.join();
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  if (lines != count) {
    std::fprintf(stderr, "%s answered %d of %d lines\n", program, lines, count);
    std::abort();
  }
}

constexpr int kRequests = 20000;

void BM_NorvaneHealth(benchmark::State& state) {
  for (auto _ : state) pump(VELTANE_NORVANE_PATH, kRequests);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_PassThrough(benchmark::State& state) {
  for (auto _ : state) pump(VELTANE_PASSTHROUGH_PATH, kRequests);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

// Wall time sets the rate, since the work is mostly in the child.
BENCHMARK(BM_NorvaneHealth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime adds the "/real_time" suffix. A benchmark that was filtered out reads as 0 here,
  // which skips the ratio.
  const double core = reporter.rates["BM_NorvaneHealth/real_time"];
  const double reference = reporter.rates["BM_PassThrough/real_time"];
  if (core > 0 && reference > 0) {
    std::printf("norvane health: %.0f requests/s; pass-through: %.0f lines/s; ratio %.2f of the reference\n", core,
                reference, core / reference);
  }
  benchmark::Shutdown();
}
