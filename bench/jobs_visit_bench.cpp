// Visits of every job directory through norvane, each measured against its reference in the
// same run and reported as a ratio (ours / reference):
//   list, count  jobs.list (limit 20) and jobs.active_count over 10,000 finished job directories,
//                answered by a running norvane, against veltane_jobs_reader: a plain program
//                that lists the jobs directory and reads and parses every job's job.json and
//                state.json with norvane's JSON reader (its whole process, start-up included),
//                and jobs_reader.py, the same in Python, when python3 is found; and the reads
//                alone (veltane_jobs_reader --reads-only), the floor of a visit that reads both
//                files of every job;
//   start        jobs.start with 10,000 finished, unexpired job directories against jobs.start
//                with 10: every start sweeps the jobs directory first, so the ratio is what the
//                sweep adds;
//   start-up     norvane's start until its first answer with 10,000 job directories whose rows
//                the job store holds already, against the same with 10 (the reconciliation).
// The state directory lies as deep as the default one (~/.local/state/veltane).
// The sides run in turn after one warm-up each, with the files in the page cache; each figure is
// the median, and each ratio the median of the per-run ratios.
// Usage: veltane_jobs_visit_bench [--runs N] [--jobs N] [--only list|start|startup] [--norvane PATH]
// (--norvane measures another build of norvane, an earlier one say, against the same references.)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared/jobs/timestamps.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/process.hpp"

#include "bench_support.hpp"
#include "norvane_process.hpp"

namespace {

using namespace veltane;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) { bench::die("jobs_visit_bench", what); }

using bench::median;
using bench::time_ms;

// A state directory as deep as the default one, "~/.local/state/veltane" under a home
// directory, inside a fresh temporary directory.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    root_ = (fs::temp_directory_path() / ("veltane-jobs-visit-" + std::to_string(random()))).string();
    path_ = root_ + "/home/developer/.local/state/veltane";
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

std::string job_id(long n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "job_00000000-0000-0000-0000-%012ld", n);
  return buffer;
}

std::string hex64(long n) {
  std::string out(64, '0');
  const std::string digits = std::to_string(n);
  std::copy(digits.begin(), digits.end(), out.end() - static_cast<std::ptrdiff_t>(digits.size()));
  return out;
}

void write_or_die(const std::string& path, const std::string& bytes) {
  if (auto written = os::write_file(path, bytes); !written) die("write " + path + ": " + written.error().display());
}

// `count` finished jobs as norvane and pellick leave them: claimed metadata with a runner that
// has ended, a terminal state completed a day ago (well inside retention), the log and the
// runner's input.
void make_finished_jobs(const std::string& state_dir, long count) {
  const std::uint64_t now = os::unix_time_nanos();
  const std::uint64_t day = 86'400'000'000'000ULL;
  for (long i = 0; i < count; ++i) {
    const std::string id = job_id(i);
    const std::string dir = state_dir + "/jobs/" + id;
    fs::create_directories(dir);
    const std::string created = jobs::utc_timestamp_text_at(now - day - static_cast<std::uint64_t>(i) * 1'000'000);
    const std::string completed = jobs::utc_timestamp_text_at(now - day + 2'000'000'000ULL);
    // Process ids above the system's maximum, so that no runner of the set is alive.
    const auto pid = static_cast<std::uint64_t>(4'000'000 + i);
    json::Object metadata{{"jobId", id},
                          {"requestId", "req-" + std::to_string(i)},
                          {"workspaceId", "ws-" + std::to_string(i % 7)},
                          {"ownerId", "owner"},
                          {"oauthClientId", "client"},
                          {"commandFingerprint", hex64(i)},
                          {"executionFingerprint", hex64(i + 1)},
                          {"requestClaimed", true},
                          {"cwd", "/work/project"},
                          {"command", "make test"},
                          {"status", "starting"},
                          {"createdAt", created},
                          {"runnerPid", pid}};
    json::Object state{{"status", "succeeded"},     {"startedAt", created},  {"childPid", pid + 1},
                       {"processGroupId", pid + 1}, {"completedAt", completed}, {"exitCode", 0},
                       {"signal", nullptr}};
    json::Object input{{"jobId", id},
                       {"cwd", "/work/project"},
                       {"commandFile", dir + "/command.sh"},
                       {"logFile", dir + "/output.log"},
                       {"stateFile", dir + "/state.json"},
                       {"cancelFile", dir + "/cancel-requested"}};
    write_or_die(dir + "/job.json", json::to_pretty(json::Value(std::move(metadata))) + "\n");
    write_or_die(dir + "/state.json", json::to_pretty(json::Value(std::move(state))) + "\n");
    write_or_die(dir + "/runner-input.json", json::to_pretty(json::Value(std::move(input))) + "\n");
    write_or_die(dir + "/command.sh", "make test");
    write_or_die(dir + "/output.log", "ok\n");
  }
}

// One norvane with a state directory and pellick, driven over its standard streams.
std::string norvane_program = VELTANE_NORVANE_PATH;

class Norvane {
 public:
  explicit Norvane(const std::string& state_dir)
      : process_({"--state-dir", state_dir, "--job-runner", VELTANE_PELLICK_PATH}, norvane_program) {}
  std::string call(const std::string& method, const std::string& params) {
    process_.send("{\"protocolVersion\":1,\"requestId\":\"b" + std::to_string(++id_) + "\",\"method\":\"" + method +
                  "\",\"params\":" + params + "}\n");
    return process_.read_answer();
  }

 private:
  bench::NorvaneProcess process_;
  long id_ = 0;
};

void print_row(const char* name, double ours, const char* reference, double theirs, double ratio,
               const std::string& note) {
  std::printf("%-12s ours %9.2f ms   %-22s %9.2f ms   ratio %.3f   %s\n", name, ours, reference, theirs, ratio,
              note.c_str());
  std::fflush(stdout);
}

void bench_list(int runs, long jobs) {
  TempDir state;
  make_finished_jobs(state.path(), jobs);
  Norvane n(state.path());
  const std::string jobs_dir = state.path() + "/jobs";
  std::string listed;
  std::string counted;
  std::string read;
  // The interpreter itself, not a wrapper in front of it (a version manager's shim, say), so
  // that the reference's time is Python's own.
  std::optional<std::string> python;
  if (auto found = os::run_captured("python3", {"-c", "import sys; print(sys.executable)"}); found && found->exit_code == 0) {
    python = found->out.substr(0, found->out.find('\n'));
  }
  const std::string python_reader = std::string(VELTANE_BENCH_SOURCE_DIR) + "/jobs_reader.py";
  const auto list = [&] { listed = n.call("jobs.list", "{\"limit\":20}"); };
  const auto count = [&] { counted = n.call("jobs.active_count", "{}"); };
  const auto reference = [&] {
    auto run = os::run_captured(VELTANE_JOBS_READER_PATH, {jobs_dir});
    if (!run || run->exit_code != 0) die("veltane_jobs_reader failed");
    read = run->out;
  };
  const auto python_reference = [&] {
    auto run = os::run_captured(*python, {python_reader, jobs_dir});
    if (!run || run->exit_code != 0) die("jobs_reader.py failed");
  };
  const auto reads_alone = [&] {
    auto run = os::run_captured(VELTANE_JOBS_READER_PATH, {"--reads-only", jobs_dir});
    if (!run || run->exit_code != 0) die("veltane_jobs_reader --reads-only failed");
  };
  list();
  count();
  reference();
  reads_alone();
  if (python) python_reference();
  std::vector<double> list_ms, count_ms, reference_ms, list_ratio, count_ratio;
  std::vector<double> floor_ms, list_floor_ratio, count_floor_ratio;
  std::vector<double> python_ms, list_python_ratio, count_python_ratio;
  for (int i = 0; i < runs; ++i) {
    list_ms.push_back(time_ms(list));
    count_ms.push_back(time_ms(count));
    reference_ms.push_back(time_ms(reference));
    list_ratio.push_back(list_ms.back() / reference_ms.back());
    count_ratio.push_back(count_ms.back() / reference_ms.back());
    floor_ms.push_back(time_ms(reads_alone));
    list_floor_ratio.push_back(list_ms.back() / floor_ms.back());
    count_floor_ratio.push_back(count_ms.back() / floor_ms.back());
    if (python) {
      python_ms.push_back(time_ms(python_reference));
      list_python_ratio.push_back(list_ms.back() / python_ms.back());
      count_python_ratio.push_back(count_ms.back() / python_ms.back());
    }
  }
  if (counted.find("\"result\":0") == std::string::npos) die("unexpected count: " + counted);
  const std::string note = std::to_string(jobs) + " finished jobs; the reader parsed " +
                           read.substr(0, read.find('\n')) + " files";
  print_row("jobs.list", median(list_ms), "read+parse every job", median(reference_ms), median(list_ratio),
            "limit 20, " + note);
  print_row("active_count", median(count_ms), "read+parse every job", median(reference_ms), median(count_ratio),
            note);
  if (python) {
    print_row("jobs.list", median(list_ms), "jobs_reader.py", median(python_ms), median(list_python_ratio),
              "the same list against the Python reader");
    print_row("active_count", median(count_ms), "jobs_reader.py", median(python_ms), median(count_python_ratio),
              "the same count against the Python reader");
    print_row("reads alone", median(floor_ms), "jobs_reader.py", median(python_ms),
              median(floor_ms) / median(python_ms), "the floor against the Python reader");
  }
  print_row("jobs.list", median(list_ms), "the reads alone", median(floor_ms), median(list_floor_ratio),
            "what the list adds to reading every job's two files");
  print_row("active_count", median(count_ms), "the reads alone", median(floor_ms), median(count_floor_ratio),
            "what the count adds to reading every job's two files");
}

std::string start_params(long n) {
  return "{\"requestId\":\"bench-" + std::to_string(n) +
         "\",\"workspaceId\":\"ws\",\"ownerId\":\"o\",\"oauthClientId\":\"c\",\"jobId\":\"" + job_id(n) +
         "\",\"createdAt\":\"" + jobs::utc_timestamp_text() +
         "\",\"cwd\":\"/\",\"displayCommand\":\"exit 0\",\"command\":\"exit 0\"}";
}

// Until the job's runner has recorded its end, so that no runner works while the next start is
// timed.
void await_terminal(const std::string& state_dir, long n) {
  const std::string state_file = state_dir + "/jobs/" + job_id(n) + "/state.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto text = os::read_file(state_file);
    if (text && text->find("completedAt") != std::string::npos) return;
    if (std::chrono::steady_clock::now() > deadline) die("job " + job_id(n) + " did not finish");
    os::sleep_for(std::chrono::milliseconds(1));
  }
}

void bench_start(int runs, long jobs) {
  TempDir few_state;
  TempDir many_state;
  constexpr long kFew = 10;
  make_finished_jobs(few_state.path(), kFew);
  make_finished_jobs(many_state.path(), jobs);
  Norvane few(few_state.path());
  Norvane many(many_state.path());
  long next = jobs + 1;
  const auto start = [&](Norvane& n, const std::string& state_dir) {
    const long id = next++;
    const double ms = time_ms([&] { n.call("jobs.start", start_params(id)); });
    await_terminal(state_dir, id);
    return ms;
  };
  start(few, few_state.path());
  start(many, many_state.path());
  std::vector<double> few_ms, many_ms, ratios;
  for (int i = 0; i < runs; ++i) {
    many_ms.push_back(start(many, many_state.path()));
    few_ms.push_back(start(few, few_state.path()));
    ratios.push_back(many_ms.back() / few_ms.back());
  }
  print_row("jobs.start", median(many_ms), "jobs.start at 10 jobs", median(few_ms), median(ratios),
            std::to_string(jobs) + " finished, unexpired jobs");
}

void bench_startup(int runs, long jobs) {
  TempDir few_state;
  TempDir many_state;
  make_finished_jobs(few_state.path(), 10);
  make_finished_jobs(many_state.path(), jobs);
  const auto start_up = [](const std::string& state_dir) {
    return time_ms([&] { Norvane(state_dir).call("health", "{}"); });
  };
  // The first start-up fills the job store with every job's row; the ones measured find them.
  start_up(few_state.path());
  start_up(many_state.path());
  std::vector<double> few_ms, many_ms, ratios;
  for (int i = 0; i < runs; ++i) {
    many_ms.push_back(start_up(many_state.path()));
    few_ms.push_back(start_up(few_state.path()));
    ratios.push_back(many_ms.back() / few_ms.back());
  }
  print_row("start-up", median(many_ms), "start-up at 10 jobs", median(few_ms), median(ratios),
            std::to_string(jobs) + " jobs whose rows the store holds");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  long jobs = 10'000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--jobs") jobs = std::max(1L, std::atol(argv[i + 1]));
    else if (option == "--only") only = argv[i + 1];
    else if (option == "--norvane") norvane_program = argv[i + 1];
    else die("unknown option " + option);
  }
  if (only.empty() || only == "list") bench_list(runs, jobs);
  if (only.empty() || only == "start") bench_start(runs, jobs);
  if (only.empty() || only == "startup") bench_startup(runs, jobs);
  return 0;
}
