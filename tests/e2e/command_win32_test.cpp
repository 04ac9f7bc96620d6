// veltane.command.run on Windows: the tests' PowerShell below SystemRoot runs the command text
// with cmd.exe, and a stopped command's tree ends through the taskkill.exe beside norvane.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/process.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

class CommandWindows : public ::testing::Test {
 protected:
  ProcessOptions with_stand_in() const { return {.env_set = {testing::stand_in_system_root()}}; }

  json::Value run(Norvane& n, const std::string& command, std::optional<double> timeout = std::nullopt) {
    json::Object p{{"cwd", dir.path()}, {"allowedRoots", json::Array{dir.path()}}, {"command", command}};
    if (timeout) p.set("timeoutSeconds", *timeout);
    const json::Value response = n.call("veltane.command.run", json::Value(std::move(p)));
    const json::Value* result = response.get("result");
    EXPECT_TRUE(result) << to_compact(response);
    return result ? *result : json::Value();
  }

  TempTree dir;
};

TEST_F(CommandWindows, CapturesBothStreamsAndTheExitCode) {
  Norvane n(with_stand_in());
  const json::Value r = run(n, "echo out& echo err>&2& exit 5");
  EXPECT_EQ(r.get("exitCode")->as_uint(), 5u);
  EXPECT_EQ(r.get("stdout")->as_string(), "out\r\n");
  EXPECT_EQ(r.get("stderr")->as_string(), "err\r\n");
  EXPECT_FALSE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("cwd")->as_string(), dir.path());
  EXPECT_EQ(n.wait(), 0);
}

// A console tree has no window to close, so the soft stop leaves it and the forced one ends the
// stand-in and everything below it (exit code 1).
TEST_F(CommandWindows, TimeoutEndsTheWholeTree) {
  Norvane n(with_stand_in());
  const json::Value r = run(n, "ping -n 120 127.0.0.1 >nul", 1.0);
  EXPECT_TRUE(r.get("timedOut")->as_bool());
  EXPECT_EQ(r.get("exitCode")->as_uint(), 1u);
  const auto pid = static_cast<std::uint32_t>(r.get("childPid")->as_uint());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (os::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(os::process_alive(pid));
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
