#include "shared/process_tree.hpp"

#include <thread>

#include "support/os/clock.hpp"
#include "support/os/environment.hpp"
#include "support/os/random.hpp"

namespace veltane::shared {

namespace {

constexpr std::chrono::milliseconds kForcedRoundPause{10};

// A value no other tree has: random bytes in hexadecimal, with this process's id and a counter
// in front should the random source fail.
std::string fresh_mark_value() {
  static std::atomic<std::uint64_t> counter{0};
  std::string value = std::to_string(os::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)) + "-";
  auto bytes = os::random_bytes(16);
  if (!bytes) {
    return value + std::to_string(os::monotonic_now().time_since_epoch().count());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const char byte : *bytes) {
    const auto b = static_cast<unsigned char>(byte);
    value.push_back(kDigits[b >> 4]);
    value.push_back(kDigits[b & 0xF]);
  }
  return value;
}

}  // namespace

std::expected<void, os::Error> kill_process_tree(std::uint32_t pid, bool forced) {
  return os::kill_process_group(pid, forced);
}

ProcessTree::ProcessTree(Reach reach)
    : reach_(reach), container_(std::make_unique<os::ProcessContainer>(os::ProcessContainer::create())) {}

void ProcessTree::prepare(os::SpawnOptions& options) {
  if (reach_ == Reach::Marked && os::environment_marks_visible()) {
    const std::string value = fresh_mark_value();
    mark_ = std::string(kTreeMarkName) + "=" + value;
    // Replaces a mark inherited from a tree this process itself runs in: the leader belongs
    // to the new tree.
    options.env = os::adjusted_environment(options.env ? std::move(*options.env) : os::environment(), {},
                                           {os::EnvVar{std::string(kTreeMarkName), value}});
  }
  if (container_->valid()) options.container = container_.get();
}

std::vector<std::uint32_t> ProcessTree::members() const {
  std::vector<std::uint32_t> found;
  if (reach_ == Reach::Marked) {
    if (!mark_.empty()) found = os::processes_with_environment_entry(mark_);
  } else {
    found = os::own_descendants();
  }
  std::erase(found, leader_);
  return found;
}

std::expected<void, os::Error> ProcessTree::stop(bool forced) {
  const std::uint32_t group = leader_;
  auto killed = kill_process_tree(leader_, forced);
  if (!killed) return killed;
  if (reach_ == Reach::Descendants) os::reap_adopted_children(leader_);
  for (const std::uint32_t pid : members()) {
    // The group has had its signal already; a second TERM would reach a trap twice.
    if (!forced && os::process_group_of(pid) == group) continue;
    (void)os::signal_process(pid, forced);
  }
  if (forced) {
    const auto until = os::monotonic_now() + forced_bound;
    for (;;) {
      if (reach_ == Reach::Descendants) os::reap_adopted_children(leader_);
      const std::vector<std::uint32_t> left = members();
      if (left.empty() || os::monotonic_now() >= until) break;
      for (const std::uint32_t pid : left) (void)os::signal_process(pid, true);
      std::this_thread::sleep_for(kForcedRoundPause);
    }
    (void)container_->terminate();
  }
  return {};
}

}  // namespace veltane::shared
