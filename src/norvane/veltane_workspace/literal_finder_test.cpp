#include "norvane/veltane_workspace/literal_finder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace veltane::workspace {
namespace {

// The finder answers exactly what a plain find answers, for every start offset: hits in the
// sixteen-at-a-time part and in the tail, at the very end, overlapping, and near misses that
// share the literal's rare bytes.
TEST(LiteralFinder, FindsWhatAPlainFindFinds) {
  const std::string literals[] = {"in", "int", "i t", "zq", "etaffinity", "fallocate", "aa", "aaa", "\xc3\xa9x", "x\ny"};
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += (i % 7 == 0) ? "int " : (i % 5 == 0) ? "ixt ist " : (i % 11 == 0) ? "aaaa" : "print(n) ";
    if (i % 37 == 0) text += "etaffinitx fallocate \xc3\xa9x x\ny ";
  }
  for (const std::string& literal : literals) {
    const LiteralFinder finder(literal);
    for (std::size_t length : {text.size(), std::size_t{0}, literal.size(), std::size_t{17}, std::size_t{33}, text.size() - 1}) {
      const std::string_view view(text.data(), std::min(length, text.size()));
      for (std::size_t from = 0; from <= view.size(); ++from) {
        ASSERT_EQ(finder.find(view, from), view.find(literal, from)) << literal << " from " << from << " in " << view.size();
      }
    }
    // A hit in the last possible place, reached through the tail.
    for (std::size_t pad = 0; pad < 40; ++pad) {
      const std::string tail = std::string(pad, '.') + literal;
      EXPECT_EQ(finder.find(tail, 0), pad) << literal << " after " << pad;
      EXPECT_EQ(finder.find(tail.substr(0, tail.size() - 1), 0), std::string_view::npos) << literal << " cut, " << pad;
    }
  }
}

}  // namespace
}  // namespace veltane::workspace
