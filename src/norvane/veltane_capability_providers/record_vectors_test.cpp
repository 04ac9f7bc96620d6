// The committed manifest and registry vectors under tests/data/json: each case read as its
// record, then either written back compactly in declaration order or failed with the message.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "support/json/record.hpp"
#include "support/json/writer.hpp"

namespace veltane::providers {
namespace {

const std::filesystem::path kDataDir = std::filesystem::path(VELTANE_TESTDATA_DIR) / "json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  bool ok = false;
  std::string text;  // the compact record, or the error
};

// "=== NAME", then "OK" and the compact line, or "ERR" and the error (a key holding a line
// feed makes it run over several lines).
std::map<std::string, Outcome> load_outcomes(const std::filesystem::path& path) {
  std::map<std::string, Outcome> out;
  std::istringstream in(read_file(path));
  std::string line;
  std::string name;
  std::vector<std::string> body;
  auto flush = [&] {
    if (name.empty()) return;
    Outcome o;
    o.ok = !body.empty() && body[0] == "OK";
    for (std::size_t i = 1; i < body.size(); ++i) o.text += (i > 1 ? "\n" : "") + body[i];
    out[name] = o;
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      name = line.substr(4);
      body.clear();
    } else {
      body.push_back(line);
    }
  }
  flush();
  return out;
}

// The vectors were recorded from a reader that shows a float in a type error without a
// fraction ("1", "100", "18446744073709552000"); this reader writes it as the JSON writer does
// ("1.0", "100.0", "1.8446744073709552e19").
std::string with_writer_floats(std::string text) {
  const std::string marker = "floating point `";
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return text;
  const std::size_t start = at + marker.size();
  const std::size_t end = text.find('`', start);
  std::string written;
  json::write_float(written, std::strtod(text.substr(start, end - start).c_str(), nullptr));
  return text.replace(start, end - start, written);
}

// The recorded reader takes an array standing where a record stands as the record's members in
// order; here every record is a JSON object, and such an array is a wrong type at its bracket.
const std::map<std::string, std::string> kArraysForRecords = {
    {"037_top_level_array", "invalid type: sequence, expected struct ProviderManifest at line 1 column 1"},
    {"047_top_level_empty_array", "invalid type: sequence, expected struct ProviderManifest at line 1 column 1"},
    {"048_top_level_array_short", "invalid type: sequence, expected struct ProviderManifest at line 1 column 1"},
    {"049_top_level_array_full_tuple_form",
     "invalid type: sequence, expected struct ProviderManifest at line 1 column 1"},
    {"050_top_level_array_too_long", "invalid type: sequence, expected struct ProviderManifest at line 1 column 1"},
    {"051_healthcheck_as_array",
     "invalid type: sequence, expected struct ProviderHealthCheckClaim at line 13 column 18"},
    {"052_healthcheck_empty_array",
     "invalid type: sequence, expected struct ProviderHealthCheckClaim at line 13 column 18"},
    {"053_capability_as_array",
     "invalid type: sequence, expected struct ProviderCapabilityClaim at line 17 column 5"},
    {"031_receipt_as_array_tuple_form",
     "invalid type: sequence, expected struct RegistrationReceipt at line 4 column 10"},
    {"032_receipt_as_short_array", "invalid type: sequence, expected struct RegistrationReceipt at line 4 column 10"},
    {"033_registry_as_array", "invalid type: sequence, expected struct RegistryFile at line 1 column 1"},
};

template <class R>
void run_vectors(const std::string& cases, const std::string& expected, std::size_t at_least) {
  auto outcomes = load_outcomes(kDataDir / expected);
  for (const auto& [name, error] : kArraysForRecords) {
    if (outcomes.contains(name)) outcomes[name] = Outcome{false, error};
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDataDir / cases)) {
    ++files;
    const std::string name = entry.path().filename().string();
    ASSERT_TRUE(outcomes.contains(name)) << name;
    const Outcome& want = outcomes[name];
    const auto got = json::read_record<R>(read_file(entry.path()));
    if (want.ok) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
      EXPECT_EQ(json::to_compact_record(*got), want.text) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name << ": " << json::to_compact_record(*got);
      EXPECT_EQ(got.error().text(), with_writer_floats(want.text)) << name;
    }
  }
  EXPECT_EQ(files, outcomes.size());
  EXPECT_GE(files, at_least);
}

TEST(ProviderRecordVectors, ManifestCasesReadAsRecorded) {
  run_vectors<ProviderManifest>("cases-manifest", "expected-manifest.txt", 50);
}

TEST(ProviderRecordVectors, RegistryCasesReadAsRecorded) {
  run_vectors<RegistryFile>("cases-registry", "expected-registry.txt", 30);
}

}  // namespace
}  // namespace veltane::providers
