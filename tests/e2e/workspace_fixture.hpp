#pragma once
// The workspace tools' end-to-end fixture: a workspace directory that is the working directory
// and the one allowed root, a directory outside it, and the norvane that serves both, with
// readers of each tool's answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {

// `relative` ("/"-separated) below `tree`, spelt with this platform's separators as norvane
// spells the paths it reports.
inline std::string native_path(const testing::TempTree& tree, std::string relative) {
  std::ranges::replace(relative, '/', os::path::separator().front());
  return tree.path(relative);
}

// A path as the workspace search and discovery show it: "/" between components.
inline std::string shown(std::string path) {
  std::ranges::replace(path, '\\', '/');
  return path;
}

class Workspace : public ::testing::Test {
 protected:
  // {cwd, allowedRoots} of the workspace plus `members` (which may replace them).
  json::Value params(std::initializer_list<json::Object::Member> members = {}) const {
    json::Object p{{"cwd", dir.path()}, {"allowedRoots", json::Array{dir.path()}}};
    for (const auto& [key, value] : members) p.set(key, value);
    return json::Value(std::move(p));
  }

  json::Value result(std::string_view method, const std::optional<json::Value>& p) {
    const json::Value response = n.call(method, p);
    const json::Value* r = response.get("result");
    EXPECT_TRUE(r && response.get("ok")->as_bool()) << method << ": " << testing::to_compact(response);
    return r ? *r : json::Value();
  }

  // The message of a veltane_workspace_failed answer ("" after a test failure otherwise).
  std::string error(std::string_view method, const std::optional<json::Value>& p) {
    const json::Value response = n.call(method, p);
    const json::Value* e = response.get("error");
    if (!e || e->get("code")->as_string() != "veltane_workspace_failed" || e->get("details")) {
      ADD_FAILURE() << method << ": not a veltane_workspace_failed error: " << testing::to_compact(response);
      return "";
    }
    return e->get("message")->as_string();
  }

  std::string read_text(std::initializer_list<json::Object::Member> members) {
    const json::Value r = result("veltane.workspace.read", params(members));
    return r.get("text") ? r.get("text")->as_string() : "";
  }

  // "path:line:text" for each record, and whether the limit was reached.
  std::pair<std::vector<std::string>, bool> search(const std::string& pattern, json::Array files) {
    const json::Value r = result("veltane.workspace.search", params({{"pattern", pattern}, {"files", std::move(files)}}));
    std::vector<std::string> out;
    if (!r.get("matches")) return {out, false};
    for (const auto& m : r.get("matches")->as_array()) {
      out.push_back(m.get("path")->as_string() + ":" + std::to_string(m.get("line")->as_uint()) + ":" +
                    m.get("text")->as_string());
    }
    return {out, r.get("limitReached")->as_bool()};
  }

  // The entries of the directory `path`, a directory's name followed by "/".
  std::set<std::string> list(const std::string& path) {
    const json::Value r = result("veltane.workspace.list", params({{"path", path}}));
    std::set<std::string> entries;
    if (!r.get("entries")) return entries;
    for (const auto& e : r.get("entries")->as_array()) {
      entries.insert(e.get("name")->as_string() + (e.get("directory")->as_bool() ? "/" : ""));
    }
    return entries;
  }

  // The message of a search from the working directory `work` below the workspace, of in.txt
  // and then `file`.
  std::string search_in_work(const std::string& file) {
    return error("veltane.workspace.search", params({{"cwd", dir.path("work")},
                                                     {"pattern", "secret"},
                                                     {"files", json::Array{"in.txt", file}}}));
  }

  std::vector<std::string> discover(std::initializer_list<json::Object::Member> members = {}) {
    const json::Value r = result("veltane.workspace.discover", params(members));
    std::vector<std::string> out;
    if (!r.get("files")) return out;
    for (const auto& f : r.get("files")->as_array()) out.push_back(f.as_string());
    return out;
  }

  testing::TempTree dir;
  testing::TempTree outside;
  testing::Norvane n;
};

}  // namespace veltane::e2e
