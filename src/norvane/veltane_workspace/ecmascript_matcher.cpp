#include "norvane/veltane_workspace/ecmascript_matcher.hpp"

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

extern "C" {
#include <libregexp.h>
}

namespace veltane::workspace {

namespace {

// The parser recurses once per nesting level of the pattern; past this much stack it stops
// with its own "stack overflow" message, well inside the smallest thread stack the search
// runs on.
constexpr std::uintptr_t kStackBudget = 256 * 1024;
// The backtracking state lives in one growing buffer; past this size matching fails with the
// heap-limit message (PCRE2's JIT stack is bounded alike).
constexpr std::size_t kStateLimit = 64 * 1024 * 1024;

constexpr const char* kTimeoutMessage = "match limit exceeded";
constexpr const char* kMemoryMessage = "heap limit exceeded";

std::uintptr_t stack_address() {
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
}

// The engine reads a pattern without the u flag as CESU-8: every UTF-16 code unit, a
// surrogate too, encoded on its own, as an ECMAScript string of code units is.
std::string to_cesu8(std::u16string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 3);
  for (const char16_t c : pattern) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// What the engine's hooks see through their opaque pointer, while compiling and matching.
struct EcmaScriptMatcher::Impl {
  std::uint8_t* bytecode = nullptr;
  std::vector<std::uint8_t*> captures;
  Budget budget{};
  std::uintptr_t stack_base = 0;
  // Whether the current line is timed, since when, and the time all timed lines took.
  bool timed = false;
  std::chrono::steady_clock::time_point timed_since{};
  std::chrono::steady_clock::duration timed_total{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { std::free(bytecode); }
};

EcmaScriptMatcher::EcmaScriptMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcmaScriptMatcher::EcmaScriptMatcher(EcmaScriptMatcher&&) noexcept = default;
EcmaScriptMatcher& EcmaScriptMatcher::operator=(EcmaScriptMatcher&&) noexcept = default;
EcmaScriptMatcher::~EcmaScriptMatcher() = default;

std::expected<EcmaScriptMatcher, std::string> EcmaScriptMatcher::compile(std::u16string_view pattern, Budget budget) {
  auto impl = std::make_unique<Impl>();
  impl->budget = budget;
  impl->stack_base = stack_address();
  const std::string source = to_cesu8(pattern);
  char error[128] = {};
  int length = 0;
  impl->bytecode =
      lre_compile(&length, error, static_cast<int>(sizeof error), source.c_str(), source.size(), 0, impl.get());
  if (impl->bytecode == nullptr) return std::unexpected(std::string(error));
  impl->captures.resize(static_cast<std::size_t>(lre_get_capture_count(impl->bytecode)) * 2);
  return EcmaScriptMatcher(std::move(impl));
}

std::expected<bool, std::string> EcmaScriptMatcher::matches(std::u16string_view line) {
  static constexpr char16_t kEmpty[1] = {0};
  if (line.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string(kMemoryMessage));
  const auto* subject = reinterpret_cast<const std::uint8_t*>(line.empty() ? kEmpty : line.data());
  impl_->timed = false;
  const int rc = lre_exec(impl_->captures.data(), impl_->bytecode, subject, 0, static_cast<int>(line.size()),
                          /*cbuf_type=*/1, impl_.get());
  if (impl_->timed) impl_->timed_total += std::chrono::steady_clock::now() - impl_->timed_since;
  if (rc == 1) return true;
  if (rc == 0) return false;
  return std::unexpected(std::string(rc == LRE_RET_TIMEOUT ? kTimeoutMessage : kMemoryMessage));
}

}  // namespace veltane::workspace

// The hooks the engine calls; `opaque` is always the matcher's Impl.
extern "C" {

int lre_check_stack_overflow(void* opaque, size_t alloca_size) {
  const auto* impl = static_cast<const veltane::workspace::EcmaScriptMatcher::Impl*>(opaque);
  const std::uintptr_t here = veltane::workspace::stack_address();
  const std::uintptr_t used = impl->stack_base > here ? impl->stack_base - here : here - impl->stack_base;
  return used + alloca_size > veltane::workspace::kStackBudget ? 1 : 0;
}

// Called after every stretch of backtracking steps: the first call of a line starts its
// clock, later ones stop the match once the line or the search has used its budget.
int lre_check_timeout(void* opaque) {
  auto* impl = static_cast<veltane::workspace::EcmaScriptMatcher::Impl*>(opaque);
  const auto now = std::chrono::steady_clock::now();
  if (!impl->timed) {
    impl->timed = true;
    impl->timed_since = now;
    return 0;
  }
  const auto line = now - impl->timed_since;
  return line > impl->budget.line || impl->timed_total + line > impl->budget.search ? 1 : 0;
}

void* lre_realloc(void*, void* ptr, size_t size) {
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (size > veltane::workspace::kStateLimit) return nullptr;
  return std::realloc(ptr, size);
}

}  // extern "C"
