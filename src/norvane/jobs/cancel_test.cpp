#include "norvane/jobs/cancel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "support/json/reader.hpp"

namespace veltane::jobs {
namespace {

using namespace std::chrono_literals;

json::Object parse_object(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

TEST(CancelTarget, TakesTheGroupElseTheChildWithTheIntegerRules) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {R"({"processGroupId":42,"childPid":7})", 42},
      {R"({"childPid":7})", 7},
      {R"({"processGroupId":0})", 0},
      {R"({"processGroupId":4294967295})", 4294967295U},
      {R"({"processGroupId":4294967296})", std::nullopt},
      {R"({"processGroupId":-1})", std::nullopt},
      {R"({"processGroupId":42.0})", std::nullopt},
      {R"({"processGroupId":42.5})", std::nullopt},
      {R"({"processGroupId":4e1})", std::nullopt},
      {R"({"processGroupId":"42"})", std::nullopt},
      {R"({"processGroupId":null})", std::nullopt},
      // A present but unusable group id hides the child's id.
      {R"({"processGroupId":null,"childPid":7})", std::nullopt},
      {R"({"status":"running"})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cancel_target(parse_object(text)), expected) << text;
  }
}

// A job whose views follow a script, on a clock that only the pauses move.
struct Script {
  std::vector<std::string> views = {};  // the last one repeats
  std::optional<std::string> fail_termination = {};
  std::size_t loads = 0;
  os::MonotonicClock::time_point clock = {};
  std::vector<std::pair<std::uint32_t, bool>> terminations = {};
  std::vector<os::MonotonicClock::duration> termination_times = {};
  std::vector<std::chrono::milliseconds> sleeps = {};

  CancelSteps steps() {
    return CancelSteps{
        .load_status = [this]() -> std::expected<std::optional<json::Object>, std::string> {
          const std::string& text = views[std::min(loads++, views.size() - 1)];
          if (text == "gone") return std::optional<json::Object>{};
          if (text.starts_with("error:")) return std::unexpected(text.substr(6));
          return std::optional<json::Object>{parse_object(text)};
        },
        .terminate = [this](std::uint32_t pid, bool forced) -> std::expected<void, std::string> {
          terminations.emplace_back(pid, forced);
          termination_times.push_back(clock.time_since_epoch());
          if (fail_termination) return std::unexpected(*fail_termination);
          return {};
        },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              clock += d;
            },
        .now = [this] { return clock; },
    };
  }
};

constexpr std::string_view kRunning = R"({"status":"running","processGroupId":42,"childPid":42})";

TEST(WaitForCancellation, ATargetThatIgnoresTheSoftEndIsForcedOnceAfterHalfASecond) {
  Script script{.views = {std::string(kRunning)}};
  auto view = wait_for_cancellation("job", script.steps());
  ASSERT_OK(view);
  // Still running after every pass: the answer is that view, not an error.
  EXPECT_EQ(view->find("status")->as_string(), "running");
  EXPECT_EQ(script.terminations, (std::vector<std::pair<std::uint32_t, bool>>{{42, false}, {42, true}}));
  EXPECT_EQ(script.termination_times[1] - script.termination_times[0], 500ms);
  EXPECT_EQ(script.loads, 101U);
  EXPECT_EQ(script.sleeps, std::vector<std::chrono::milliseconds>(100, 100ms));
}

TEST(WaitForCancellation, AnswersTheFirstViewThatIsNoLongerActive) {
  Script script{.views = {std::string(kRunning), std::string(kRunning), R"({"status":"canceled"})"}};
  auto view = wait_for_cancellation("job", script.steps());
  ASSERT_OK(view);
  EXPECT_EQ(view->find("status")->as_string(), "canceled");
  EXPECT_EQ(script.terminations, (std::vector<std::pair<std::uint32_t, bool>>{{42, false}}));
  EXPECT_EQ(script.loads, 3U);
  EXPECT_EQ(script.sleeps.size(), 2U);
}

TEST(WaitForCancellation, AStartingJobWithoutProcessIdsIsNotSignalled) {
  Script script{.views = {R"({"status":"starting"})", R"({"status":"starting"})", R"({"status":"canceled"})"}};
  auto view = wait_for_cancellation("job", script.steps());
  ASSERT_OK(view);
  EXPECT_EQ(view->find("status")->as_string(), "canceled");
  EXPECT_TRUE(script.terminations.empty());
}

TEST(WaitForCancellation, ANewTargetGetsItsOwnSoftEndFirst) {
  Script script{.views = {std::string(kRunning), std::string(kRunning), R"({"status":"running","childPid":43})",
                          R"({"status":"running","childPid":43})"}};
  ASSERT_OK(wait_for_cancellation("job", script.steps()));
  EXPECT_EQ(script.terminations,
            (std::vector<std::pair<std::uint32_t, bool>>{{42, false}, {43, false}, {43, true}}));
  EXPECT_EQ(script.termination_times[2] - script.termination_times[1], 500ms);
}

TEST(WaitForCancellation, FailuresEndTheWaiting) {
  {
    Script script{.views = {std::string(kRunning)}, .fail_termination = "Unable to terminate job process tree 42: x"};
    auto view = wait_for_cancellation("job", script.steps());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), "Unable to terminate job process tree 42: x");
    EXPECT_EQ(script.loads, 1U);
  }
  {
    Script script{.views = {std::string(kRunning), "gone"}};
    auto view = wait_for_cancellation("job_1", script.steps());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), "Unknown jobId: job_1");
  }
  {
    Script script{.views = {std::string(kRunning), "error:Unable to read runner state: x"}};
    auto view = wait_for_cancellation("job_1", script.steps());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), "Unable to read runner state: x");
  }
}

}  // namespace
}  // namespace veltane::jobs
