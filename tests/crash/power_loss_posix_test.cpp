// Power cuts at every answer and at sampled moments between. A real norvane (and the pellick
// runs it starts) goes through jobs, every provider registry change, every Runtime slot
// operation and the lifecycle evidence, one request at a time, with a preload library recording
// each call that changes a file below the state directory and each answer line. From the record
// the test rebuilds the on-disk states a power cut could leave under the strict POSIX model:
//   - a created, renamed or removed entry (a file or a directory) lasts only once its directory
//     was flushed; until then it may or may not be there, each on its own;
//   - a file's data lasts only once the file was flushed; until then each write may or may not
//     be there, each on its own;
//   - the SQLite files follow the same rules. Its shared-memory index (-shm, written through a
//     mapping the record cannot see) is left out: SQLite rebuilds it from the log when the first
//     connection opens the database.
// A fresh norvane must then start on each state, load every state file, and hold every change
// whose answer had been written: the state files hold their version at that answer or a later
// one, and every answered job is there, and a request sent again lands on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_id.hpp"
#include "program.hpp"
#include "crash_support.hpp"
#include "providers_package.hpp"
#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "temp_tree.hpp"
#include "timestamp.hpp"

namespace veltane::crash {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sampled cuts between the answers, besides two at each answer.
constexpr int kSampledCuts = 1200;

// The state files whose versions are checked, by name in the state directory.
const std::vector<std::string> kStateFiles = {"capability-provider-registry.json", "runtime-slot-state.json",
                                              "veltane-lifecycle-evidence.json"};

std::string unhex(const std::string& text) {
  if (text == "-") return "";
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// One recorded call (see fs_recorder.c).
struct Event {
  char kind = 0;
  std::uint64_t ino = 0, dir = 0, to_dir = 0, offset = 0;
  std::string name, to_name, bytes;
  bool existed = false, truncated = false;
};

std::vector<Event> read_log(const std::string& path) {
  std::vector<Event> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Event e;
    std::string a, b;
    fields >> e.kind;
    switch (e.kind) {
      case 'C':
        fields >> e.ino >> e.dir >> a >> e.existed >> e.truncated;
        e.name = unhex(a);
        break;
      case 'W':
        fields >> e.ino >> e.offset >> a;
        e.bytes = unhex(a);
        break;
      case 'T': fields >> e.ino >> e.offset; break;
      case 'S': fields >> e.ino; break;
      case 'M':
      case 'U':
        fields >> e.ino >> e.dir >> a;
        e.name = unhex(a);
        break;
      case 'R':
        fields >> e.ino >> e.dir >> a >> e.to_dir >> b;
        e.name = unhex(a);
        e.to_name = unhex(b);
        break;
      case 'A':
        fields >> a;
        e.bytes = unhex(a);
        break;
      default: ADD_FAILURE() << "unknown record " << line; continue;
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The file system as the record builds it: nodes (files and directories) with what is on disk
// and what is still pending, each pending change kept or lost on its own at a cut.
class Model {
 public:
  explicit Model(std::uint64_t root_ino) {
    nodes_.push_back(Node{.dir = true});
    node_of_[root_ino] = 0;
  }

  void apply(const Event& e) {
    switch (e.kind) {
      case 'C': {
        if (!e.existed) {
          const std::size_t n = fresh(e.ino, false);
          pending_entry(e.dir, {Entry::Link, e.name, "", n});
        } else if (e.truncated) {
          nodes_[node(e.ino)].data_ops.push_back({true, 0, ""});
        }
        break;
      }
      case 'W': nodes_[node(e.ino)].data_ops.push_back({false, e.offset, e.bytes}); break;
      case 'T': nodes_[node(e.ino)].data_ops.push_back({true, e.offset, ""}); break;
      case 'S': {
        Node& n = nodes_[node(e.ino)];
        for (const DataOp& op : n.data_ops) apply_data(n.data, op);
        n.data_ops.clear();
        for (const Entry& op : n.entry_ops) apply_entry(n.entries, op);
        n.entry_ops.clear();
        break;
      }
      case 'M': {
        const std::size_t n = fresh(e.ino, true);
        pending_entry(e.dir, {Entry::Link, e.name, "", n});
        break;
      }
      case 'U': pending_entry(e.dir, {Entry::Unlink, e.name, "", node(e.ino)}); break;
      case 'R': {
        const std::size_t n = node(e.ino);
        if (e.dir == e.to_dir) {
          pending_entry(e.dir, {Entry::Rename, e.name, e.to_name, n});
        } else {
          pending_entry(e.dir, {Entry::Unlink, e.name, "", n});
          pending_entry(e.to_dir, {Entry::Link, e.to_name, "", n});
        }
        break;
      }
      default: break;
    }
  }

  // The tree a cut leaves below `target`: what is on disk, and each pending change kept when
  // `keep` says so.
  template <typename Keep>
  void materialize(const fs::path& target, Keep&& keep) const {
    std::vector<std::map<std::string, std::size_t>> entries(nodes_.size());
    std::vector<std::string> data(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      entries[i] = nodes_[i].entries;
      for (const Entry& op : nodes_[i].entry_ops) {
        if (keep()) apply_entry(entries[i], op);
      }
      data[i] = nodes_[i].data;
      for (const DataOp& op : nodes_[i].data_ops) {
        if (keep()) apply_data(data[i], op);
      }
    }
    write_tree(target, 0, entries, data, 0);
  }

  // The content of `name` in the root directory with every change applied.
  std::optional<std::string> full_content(const std::string& name) const {
    std::map<std::string, std::size_t> root = nodes_[0].entries;
    for (const Entry& op : nodes_[0].entry_ops) apply_entry(root, op);
    auto found = root.find(name);
    if (found == root.end()) return std::nullopt;
    const Node& n = nodes_[found->second];
    std::string content = n.data;
    for (const DataOp& op : n.data_ops) apply_data(content, op);
    return content;
  }

 private:
  struct DataOp {
    bool truncate;
    std::uint64_t offset;  // the new size for a truncation
    std::string bytes;
  };
  struct Entry {
    enum Kind { Link, Unlink, Rename } kind;
    std::string name, to_name;
    std::size_t node;
  };
  struct Node {
    bool dir = false;
    std::string data;
    std::vector<DataOp> data_ops;
    std::map<std::string, std::size_t> entries;
    std::vector<Entry> entry_ops;
  };

  std::size_t fresh(std::uint64_t ino, bool dir) {
    nodes_.push_back(Node{.dir = dir});
    node_of_[ino] = nodes_.size() - 1;
    return node_of_[ino];
  }
  std::size_t node(std::uint64_t ino) {
    auto found = node_of_.find(ino);
    if (found != node_of_.end()) return found->second;
    return fresh(ino, false);  // made before the record began: nothing of it is known
  }
  void pending_entry(std::uint64_t dir, Entry op) { nodes_[node(dir)].entry_ops.push_back(std::move(op)); }

  static void apply_data(std::string& data, const DataOp& op) {
    if (op.truncate) {
      data.resize(op.offset);
      return;
    }
    if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size());
    data.replace(op.offset, op.bytes.size(), op.bytes);
  }
  static void apply_entry(std::map<std::string, std::size_t>& entries, const Entry& op) {
    switch (op.kind) {
      case Entry::Link: entries[op.name] = op.node; break;
      case Entry::Unlink: entries.erase(op.name); break;
      case Entry::Rename: {
        auto from = entries.find(op.name);
        if (from != entries.end() && from->second == op.node) entries.erase(from);
        entries[op.to_name] = op.node;
        break;
      }
    }
  }
  void write_tree(const fs::path& at, std::size_t n, const std::vector<std::map<std::string, std::size_t>>& entries,
                  const std::vector<std::string>& data, int depth) const {
    if (depth > 16) return;
    for (const auto& [name, child] : entries[n]) {
      if (name.ends_with("-shm")) continue;
      const fs::path path = at / name;
      if (nodes_[child].dir) {
        fs::create_directory(path);
        write_tree(path, child, entries, data, depth + 1);
      } else {
        std::ofstream(path, std::ios::binary) << data[child];
      }
    }
  }

  std::vector<Node> nodes_;
  std::map<std::uint64_t, std::size_t> node_of_;
};

// One request of the scenario.
struct Step {
  std::string method;
  std::optional<json::Value> params;
};

class PowerLoss : public ::testing::Test {
 protected:
  std::string state() const { return tmp.path("state"); }

  json::Value start_params(const std::string& request, int job) {
    return json::Value(json::Object{{"requestId", request},
                                    {"workspaceId", "w"},
                                    {"ownerId", "o"},
                                    {"oauthClientId", "c"},
                                    {"cwd", tmp.path("runs")},
                                    {"displayCommand", "record the run"},
                                    {"executable", "/bin/sh"},
                                    {"arguments", json::Array{"-c", "echo run >> \"$0\"", request}},
                                    {"jobId", job_id(job)},
                                    {"createdAt", timestamp_text(std::chrono::system_clock::now())}});
  }

  std::vector<Step> scenario(const std::string& package) {
    auto p = [](std::string_view text) { return parse_json(text); };
    const std::string digest(64, 'a');
    const std::string initial = R"({"slot":"a","version":"1.0.0","commit":"c1"})";
    const std::string candidate =
        R"({"slot":"b","version":"2.0.0","commit":"c2","buildNumber":7,"artifactDigest":")" + digest + R"("})";
    const std::string again =
        R"({"slot":"a","version":"3.0.0","commit":"c3","buildNumber":8,"artifactDigest":")" + std::string(64, 'b') +
        R"("})";
    auto record = [&](std::string_view origin, std::string_view at) {
      return p(R"({"endpointOrigin":")" + std::string(origin) + R"(","ownerId":"o","oauthClientId":"c","confirmedAt":")" +
               std::string(at) + R"("})");
    };
    const json::Value demo = json::Value(json::Object{{"providerId", "demo"}});
    return {
        {"veltane.providers.register", e2e::registration(package)},
        {"jobs.start", start_params("req-1", 1)},
        {"veltane.runtime_slots.initialize", p(initial)},
        {"veltane.lifecycle.record_connection", record("https://h", "t1")},
        {"veltane.providers.set_enabled", json::Value(json::Object{{"providerId", "demo"}, {"enabled", false}})},
        {"veltane.runtime_slots.stage", p(candidate)},
        {"jobs.start", start_params("req-2", 2)},
        {"veltane.runtime_slots.activate", p(candidate)},
        {"veltane.lifecycle.record_read_only_proof", record("https://h", "t2")},
        {"veltane.runtime_slots.commit", std::nullopt},
        {"jobs.start", start_params("req-1", 3)},  // sent again: the first job's
        {"veltane.providers.set_enabled", json::Value(json::Object{{"providerId", "demo"}, {"enabled", true}})},
        {"veltane.runtime_slots.stage", p(again)},
        {"veltane.runtime_slots.discard_staged", p(again)},
        {"veltane.runtime_slots.stage", p(again)},
        {"veltane.runtime_slots.activate", p(again)},
        {"veltane.runtime_slots.rollback", std::nullopt},
        {"veltane.runtime_slots.status", std::nullopt},
        {"veltane.lifecycle.clear", std::nullopt},
        {"veltane.runtime_slots.clear", std::nullopt},
        {"veltane.providers.unregister", demo},
        {"jobs.start", start_params("req-3", 4)},
        {"veltane.runtime_slots.initialize", p(initial)},
        {"veltane.providers.register", e2e::registration(package)},
        {"veltane.lifecycle.record_connection", record("https://other", "t3")},
        {"jobs.start", start_params("req-4", 5)},
    };
  }

  // Starts a fresh norvane on a rebuilt state and checks what a start-up after a power cut
  // promises. `answered_jobs`: request id -> (job id, the params it was started with).
  void check_state(const std::string& dir, const std::map<std::string, std::pair<std::string, json::Value>>& answered_jobs,
                   const std::string& where) {
    Norvane n({.args = {"--state-dir", dir, "--job-runner", pellick_path()}});
    const json::Value health = n.call("health");
    ASSERT_TRUE(health.get("ok") && health.get("ok")->as_bool()) << where << ": " << n.stderr_text();
    for (const char* method : {"veltane.providers.list", "veltane.runtime_slots.status", "jobs.list"}) {
      const json::Value answer = n.call(method);
      EXPECT_TRUE(answer.get("ok")->as_bool()) << where << " " << method << ": " << testing::to_compact(answer);
    }
    const json::Value proof = n.call(
        "veltane.lifecycle.record_read_only_proof",
        parse_json(R"({"endpointOrigin":"https://probe.invalid","ownerId":"o","oauthClientId":"c","confirmedAt":"t"})"));
    EXPECT_TRUE(proof.get("ok")->as_bool()) << where << ": " << testing::to_compact(proof);
    for (const auto& [request, job] : answered_jobs) {
      const json::Value status = n.call("jobs.status", json::Value(json::Object{{"jobId", job.first}}));
      EXPECT_TRUE(status.get("ok")->as_bool()) << where << ": answered job " << job.first << " lost: "
                                               << testing::to_compact(status);
      // Sent again with another job id, the request lands on its job and runs nothing.
      json::Object params = job.second.as_object();
      params.set("jobId", job_id(900 + job_checks));
      const json::Value resent = n.call("jobs.start", json::Value(params));
      ++job_checks;
      if (!resent.get("ok")->as_bool()) {
        ADD_FAILURE() << where << ": " << testing::to_compact(resent);
        continue;
      }
      EXPECT_TRUE(resent.get("result")->get("deduplicated")->as_bool()) << where << ": " << testing::to_compact(resent);
      EXPECT_EQ(resent.get("result")->get("job")->get("jobId")->as_string(), job.first) << where;
    }
    n.close_stdin();
    EXPECT_EQ(n.wait(), 0) << where << ": " << n.stderr_text();
  }

  TempTree tmp;
  int job_checks = 0;
};

TEST_F(PowerLoss, EveryAnsweredChangeSurvivesEveryCut) {
  const unsigned seed = random_seed("VELTANE_POWER_SEED");
  SCOPED_TRACE("VELTANE_POWER_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto started = std::chrono::steady_clock::now();

  fs::create_directories(state());
  fs::create_directories(tmp.path("runs"));
  const std::string package = e2e::make_package(tmp, "pkg");
  const std::string state_dir = fs::canonical(state()).string();
  struct stat root_stat {};
  ASSERT_EQ(::stat(state_dir.c_str(), &root_stat), 0);
  const std::string log = tmp.path("fs.log");

  // The recorded run: one request at a time, each answer read before the next is sent.
  const std::vector<Step> steps = scenario(package);
  {
    // A sanitized build's runtime would refuse to come after the recorder in the load order.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string("ASAN_OPTIONS=") + (sanitizer_options ? sanitizer_options : "") +
                                     (sanitizer_options && *sanitizer_options ? ":" : "") + "verify_asan_link_order=0";
    Norvane n({.args = {"--state-dir", state_dir, "--job-runner", pellick_path()},
               .env_set = {"LD_PRELOAD=" VELTANE_FS_RECORDER, "VELTANE_FS_LOG=" + log, "VELTANE_FS_ROOT=" + state_dir,
                           asan_options}});
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const json::Value answer = n.call(steps[i].method, steps[i].params);
      ASSERT_TRUE(answer.get("ok")->as_bool()) << steps[i].method << ": " << testing::to_compact(answer) << n.stderr_text();
    }
    // Every job's runner has recorded its end before the record is read.
    for (int job = 1; job <= 5; ++job) {
      if (job == 3) continue;  // the re-sent request's directory was removed
      const fs::path state_file = fs::path(state_dir) / "jobs" / job_id(job) / "state.json";
      for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        auto text = read_text(state_file);
        if (text && text->find("\"running\"") == std::string::npos && text->find("completedAt") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    n.close_stdin();
    ASSERT_EQ(n.wait(), 0) << n.stderr_text();
    std::this_thread::sleep_for(300ms);  // the runners' last records
  }

  // VELTANE_POWER_LOG keeps a copy of the record, to read it after a failure.
  if (const char* keep = std::getenv("VELTANE_POWER_LOG")) fs::copy_file(log, keep, fs::copy_options::overwrite_existing);
  const std::vector<Event> events = read_log(log);
  ASSERT_GT(events.size(), 100U);

  // Where each answer was complete (the index after its event), and what each answered.
  std::vector<std::size_t> answer_end;
  std::vector<json::Value> answers;
  std::string pending;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != 'A') continue;
    pending += events[i].bytes;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      answers.push_back(parse_json(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
      answer_end.push_back(i + 1);
    }
  }
  ASSERT_EQ(answers.size(), steps.size());

  // The versions of each state file with every change applied, by the event after which each
  // appeared.
  std::map<std::string, std::vector<std::pair<std::size_t, std::optional<std::string>>>> versions;
  {
    Model full(root_stat.st_ino);
    for (const std::string& name : kStateFiles) versions[name].push_back({0, std::nullopt});
    for (std::size_t i = 0; i < events.size(); ++i) {
      full.apply(events[i]);
      for (const std::string& name : kStateFiles) {
        auto content = full.full_content(name);
        if (content != versions[name].back().second) versions[name].push_back({i + 1, std::move(content)});
      }
    }
  }

  // The cuts: two just after each answer (nothing pending kept, then a random part of it), and
  // sampled moments anywhere.
  struct Cut {
    std::size_t at;
    bool keep_nothing;
  };
  std::vector<Cut> cuts;
  for (std::size_t end : answer_end) {
    cuts.push_back({end, true});
    cuts.push_back({end, false});
  }
  for (int i = 0; i < kSampledCuts; ++i) cuts.push_back({random() % (events.size() + 1), random() % 4 == 0});
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.at < b.at; });

  int changes = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::string& method = steps[k].method;
    if (method != "veltane.runtime_slots.status") ++changes;
  }

  Model model(root_stat.st_ino);
  std::size_t applied = 0;
  int states = 0;
  for (const Cut& cut : cuts) {
    for (; applied < cut.at; ++applied) model.apply(events[applied]);
    // The answers written before the cut, and the jobs they answered.
    std::size_t answered = 0;
    while (answered < answer_end.size() && answer_end[answered] <= cut.at) ++answered;
    std::map<std::string, std::pair<std::string, json::Value>> answered_jobs;
    for (std::size_t k = 0; k < answered; ++k) {
      if (steps[k].method != "jobs.start") continue;
      const std::string request = steps[k].params->get("requestId")->as_string();
      answered_jobs.try_emplace(request, answers[k].get("result")->get("job")->get("jobId")->as_string(), *steps[k].params);
    }
    const std::size_t since = answered == 0 ? 0 : answer_end[answered - 1];

    const std::string dir = tmp.path("cut-" + std::to_string(states));
    fs::create_directory(dir);
    std::bernoulli_distribution half(0.5);
    model.materialize(dir, [&] { return !cut.keep_nothing && half(random); });
    const std::string where = "cut after event " + std::to_string(cut.at) + " of " + std::to_string(events.size()) +
                              " (" + std::to_string(answered) + " answers" + (cut.keep_nothing ? ", nothing pending kept" : "") + ")";
    // Each state file holds the version it had at the last answer or a later one.
    for (const std::string& name : kStateFiles) {
      const std::optional<std::string> content = read_text(fs::path(dir) / name);
      bool allowed = false;
      const auto& list = versions[name];
      for (std::size_t v = 0; v < list.size() && !allowed; ++v) {
        const bool current_at_since = list[v].first <= since && (v + 1 == list.size() || list[v + 1].first > since);
        const bool appeared_after = list[v].first > since && list[v].first <= cut.at;
        allowed = (current_at_since || appeared_after) && list[v].second == content;
      }
      EXPECT_TRUE(allowed) << where << ": " << name << " holds "
                           << (content ? "\"" + *content + "\"" : std::string("nothing"));
    }
    check_state(dir, answered_jobs, where);
    fs::remove_all(dir);
    ++states;
    if (HasFatalFailure()) return;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("recorded calls: %zu, answers: %zu, answered changes: %d, power-cut states: %d, job checks: %d, %.1f s\n",
              events.size(), answers.size(), changes, states, job_checks, seconds);
}

}  // namespace
}  // namespace veltane::crash
