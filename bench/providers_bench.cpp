// Capability Providers through norvane against their references in the same run:
// - veltane.providers.invoke of a trivial provider against starting the same provider program
//   directly, writing it the same request line and reading its answer; the difference is the
//   request path, the registry load and save, the identity check (both files hashed) and the
//   transport's threads and wait loop.
// - veltane.providers.list with 100 registered providers (an identity check each, no health
//   checks), against the `health` round trip as the floor of a request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/process.hpp"
#include "temp_tree.hpp"

#include "bench_support.hpp"

namespace {

using namespace veltane;

// The path is used three ways: started directly, copied into a package, and named in the shell
// wrapper that a listed package holds.
const std::string kProvider = testing::fixtures_dir() + "/provider";
// The line carries the same method and request id that BM_InvokeThroughNorvane passes, and the
// protocol that the manifest declares, so both sides ask for the same work.
const std::string kRequestLine =
    R"({"method":"m","params":{},"protocol":"bench/v1","requestId":"r"})"
    "\n";
constexpr int kListed = 100;

[[noreturn]] void die(const std::string& what) { bench::die("providers_bench", what); }

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The id and the entrypoint are spliced in unescaped, so neither may contain a quote or a
// backslash. The launch argument is the same "quiet" that the direct run passes.
std::string manifest(const std::string& provider_id, const std::string& entrypoint) {
  return R"({"schema":"veltane-capability-provider/v1","providerId":")" + provider_id +
         R"(","displayName":"Bench","publisherDisplayName":"Bench","version":"1","protocol":"bench/v1","entrypoint":")" +
         entrypoint +
         R"(","launchArguments":["quiet"],"capabilities":[{"id":"c","displayName":"C","categories":["x"]}],)"
         R"("hostRequirements":[],"bundledSkills":[]})";
}

// Blocks until a read returns 0 bytes, which happens once the write ends of the pipe are closed,
// normally when the child exits.
std::string read_to_end(os::ReadPipe& pipe) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) die("read: " + n.error().display());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Spawn, exchange and exit all lie inside the timed loop; only the temporary directory is made
// outside it.
void BM_ProviderDirect(benchmark::State& state) {
  testing::TempTree tree;
  for (auto _ : state) {
    os::SpawnOptions options;
    options.program = kProvider;
    options.args = {"quiet"};
    options.cwd = tree.root();
    options.in = os::Stdio::pipe();
    options.out = os::Stdio::pipe();
    options.err = os::Stdio::pipe();
    options.new_process_group = true;
    auto spawned = os::spawn(options);
    if (!spawned) die("spawn: " + spawned.error().display());
    if (!spawned->in->write_all(kRequestLine)) die("write");
    // Closing the pipe gives the provider end of input after its single request line.
    spawned->in->close();
    const std::string out = read_to_end(*spawned->out);
    read_to_end(*spawned->err);
    // Waiting comes after both pipes are drained, so the child cannot be stuck on a full pipe
    // while this process waits for its exit.
    auto code = spawned->child.wait();
    if (!code || *code != 0 || out.find("\"ok\":true") == std::string::npos) die("provider failed: " + out);
  }
}

// One norvane and one state directory per benchmark.
struct Setup {
  // The tree must be declared before norvane: its path goes into the arguments, and members are
  // destroyed in reverse order, so the state directory outlives the process using it.
  testing::TempTree tree;
  testing::Norvane norvane{testing::ProcessOptions{.args = {"--state-dir", tree.path("state")}}};

  // Writes the package under the tree, then registers it; `dir` is relative to the tree's root.
  // With `copy_program` the package holds the whole provider binary, otherwise a tiny script that
  // starts it.
  void register_package(const std::string& dir, const std::string& provider_id, bool copy_program) {
    std::string entrypoint = "bin/tool";
    if (copy_program) {
      tree.write(dir + "/bin/tool", file_bytes(kProvider), true);
    } else {
      // `exec` replaces the shell with the provider, and "$@" hands the launch arguments on
      // unchanged. The path sits in single quotes, so it may not contain one.
      tree.write(dir + "/bin/tool", "#!/bin/sh\nexec '" + kProvider + "' \"$@\"\n", true);
    }
    tree.write(dir + "/VeltaneCapabilityProvider.json", manifest(provider_id, entrypoint));
    const json::Value answer = norvane.call(
        "veltane.providers.register",
        json::Value(json::Object{{"packageRoot", tree.path(dir)}, {"registrationOrigin", "veltane-management"}}));
    const json::Value* ok = answer.get("ok");
    if (!ok || !ok->as_bool()) die("register failed: " + testing::to_compact(answer));
  }
};

void BM_InvokeThroughNorvane(benchmark::State& state) {
  Setup setup;
  // Copying the program makes the identity check hash the real binary; registration stays outside
  // the timing.
  setup.register_package("pkg", "bench", true);
  const json::Value params(json::Object{{"providerId", "bench"}, {"requestId", "r"}, {"method", "m"}});
  for (auto _ : state) {
    const json::Value answer = setup.norvane.call("veltane.providers.invoke", params);
    const json::Value* ok = answer.get("ok");
    if (!ok || !ok->as_bool()) die("invoke failed: " + testing::to_compact(answer));
  }
}

void BM_HealthRoundTrip(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) setup.norvane.call("health");
}

void BM_List100(benchmark::State& state) {
  Setup setup;
  for (int i = 0; i < kListed; ++i) {
    // The ids run from bench-1000 to bench-1099, all of equal length, in directories pkg0 to
    // pkg99.
    setup.register_package("pkg" + std::to_string(i), "bench-" + std::to_string(1000 + i), false);
  }
  for (auto _ : state) {
    const json::Value answer = setup.norvane.call("veltane.providers.list");
    const json::Value* result = answer.get("result");
    if (!result || result->get("providers")->as_array().size() != kListed) die("list failed");
  }
  // Ten iterations count as 1000 items, so the reported rate is per provider and not per call.
  state.SetItemsProcessed(state.iterations() * kListed);
}

// The work is done largely in child processes, whose time this process's CPU clock would miss;
// hence real time.
BENCHMARK(BM_ProviderDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InvokeThroughNorvane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_List100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
