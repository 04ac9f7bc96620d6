#include "norvane/veltane_workspace/line_matcher.hpp"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "norvane/veltane_workspace/ecmascript_matcher.hpp"
#include "norvane/veltane_workspace/pattern_translation.hpp"
#include "norvane/veltane_workspace/required_literal.hpp"
#include "support/text/text.hpp"

namespace veltane::workspace {

namespace {

// Backtracking bounds: a pattern that needs more than this on one line fails the search with
// PCRE2's message instead of running for hours.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000'000;
// Per start attempt the match limit bounds the work, but a pattern that backtracks over the rest
// of the line at every start position costs the square of the line's length and never reaches
// it. Lines that need many start attempts are therefore also timed (from their 1024th attempt
// on): one such line may take this long, and all of a search's such lines together this long,
// before the search fails with the match-limit message.
constexpr std::chrono::milliseconds kHeavyLineBudget{1000};
constexpr std::chrono::milliseconds kHeavySearchBudget{10000};
constexpr std::uint64_t kAttemptsBetweenClockReads = 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 64 * 1024 * 1024;

}  // namespace

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer / sizeof buffer[0]);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return text::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(n)));
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

struct CompileFailure {
  int code;
  std::string message;
};

// PCRE2's own bounds, which ECMAScript does not have: a pattern valid in every other respect
// that meets one of them runs on the ECMAScript engine. (Lookbehinds and counts are also told
// by the translation; nesting depth and compiled size only PCRE2 knows.)
bool is_pcre2_bound(int code) {
  switch (code) {
    case PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH:
    case PCRE2_ERROR_LOOKBEHIND_TOO_LONG:
    case PCRE2_ERROR_LOOKBEHIND_TOO_COMPLICATED:
    case PCRE2_ERROR_QUANTIFIER_TOO_BIG:
    case PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP:
    case PCRE2_ERROR_PATTERN_TOO_LARGE:
      return true;
    default:
      return false;
  }
}

struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

// Compiles a rewritten pattern and prepares it for the JIT, which serves when it is available.
// The code that matches has a callout in front of the whole pattern, so that every start
// attempt is counted (see kHeavyLineBudget); the pattern is compiled once as it is first, so
// that a pattern is refused, with its own error offsets, exactly when it is malformed itself.
// With `check_only` the pattern is only compiled as it is, and nothing is returned.
std::expected<CodePtr, CompileFailure> compile_translated(const TranslatedPattern& translated, std::size_t source_size,
                                                          bool& jit, bool check_only = false) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
  if (!context) return std::unexpected(CompileFailure{PCRE2_ERROR_NOMEMORY, pcre2_message(PCRE2_ERROR_NOMEMORY)});
  // "$" is end-of-subject only (DOLLAR_ENDONLY), so the newline convention decides only what a
  // native "." excludes: with CR/LF, exactly ECMAScript's "\r" and "\n".
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
  const std::uint32_t options = PCRE2_ALT_BSUX | PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF |
                                PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;
  auto compile = [&](std::u16string_view text, int& error_code, PCRE2_SIZE& error_offset) {
    return CodePtr(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error_code,
                                 &error_offset, context.get()));
  };
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  CodePtr plain = compile(translated.text, error_code, error_offset);
  if (!plain) {
    const std::size_t at =
        error_offset < translated.source_offsets.size() ? translated.source_offsets[error_offset] : source_size;
    return std::unexpected(CompileFailure{error_code, pcre2_message(error_code) + " at offset " + std::to_string(at)});
  }
  if (check_only) return CodePtr();
  plain.reset();
  const std::u16string counted = u"(?C1)(?:" + translated.text + u")";
  CodePtr code = compile(counted, error_code, error_offset);
  if (!code) return std::unexpected(CompileFailure{error_code, pcre2_message(error_code) + " at offset 0"});
  jit = pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE) == 0;
  return code;
}

// Called by PCRE2 at every start attempt (the callout in front of the pattern).
int count_attempt(pcre2_callout_block*, void* data);

bool has_separator_terminator(std::u16string_view line) {
  return std::any_of(line.begin(), line.end(), [](char16_t c) { return c == 0x2028 || c == 0x2029; });
}

}  // namespace

struct LineMatcher::Impl {
  // `fast` keeps PCRE2's native "."; `exact` (only when the pattern has a "." at all) serves
  // lines that hold U+2028 or U+2029, which the native "." would match.
  CodePtr fast;
  CodePtr exact;
  // Set instead of the two above for a pattern that PCRE2 cannot match as ECMAScript does.
  std::optional<EcmaScriptMatcher> ecmascript;
  bool fast_jit = false;
  bool exact_jit = false;
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  std::string literal;
  std::u16string buffer;
  // From the study of `fast`, which serves every ASCII line: the fewest code units a match
  // spans, and the code units below 0x80 a match may start with (all of them when unknown).
  std::size_t min_length = 0;
  bool start_units[0x80] = {};
  bool any_start = false;
  // By byte of a line's UTF-8: a possible first unit, or any byte of a non-ASCII character
  // (decoded, such a line may be shorter or hold other units, so it is always tried).
  bool may_start[0x100] = {};
  // Start attempts on the current line, when the line began to be timed, and the time all
  // timed lines of this search took.
  std::uint64_t attempts = 0;
  std::chrono::steady_clock::time_point timed_since{};
  std::chrono::steady_clock::duration timed_total{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    pcre2_match_data_free(match_data);
    pcre2_match_context_free(match_context);
    pcre2_jit_stack_free(jit_stack);
  }
};

namespace {

int count_attempt(pcre2_callout_block*, void* data) {
  auto* impl = static_cast<LineMatcher::Impl*>(data);
  if (++impl->attempts % kAttemptsBetweenClockReads != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (impl->attempts == kAttemptsBetweenClockReads) {
    impl->timed_since = now;
    return 0;
  }
  const auto line = now - impl->timed_since;
  if (line > kHeavyLineBudget || impl->timed_total + line > kHeavySearchBudget) return PCRE2_ERROR_MATCHLIMIT;
  return 0;
}

}  // namespace

LineMatcher::LineMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

std::expected<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern) {
  const std::u16string source = text::utf8_to_utf16(pattern);
  auto impl = std::make_unique<Impl>();
  const TranslatedPattern exact = translate_ecmascript_pattern(source, /*native_dot=*/false);
  const TranslatedPattern fast = translate_ecmascript_pattern(source, /*native_dot=*/true);
  // The exact form is compiled first so that its error offsets are the ones reported; the two
  // forms differ only in how "." is spelt, so they fail alike.
  if (exact.refused_code != 0) {
    return std::unexpected(pcre2_message(exact.refused_code) + " at offset " + std::to_string(exact.refused_at));
  }
  auto exact_code = compile_translated(exact, source.size(), impl->exact_jit, exact.needs_ecmascript_engine);
  if (!exact_code && !is_pcre2_bound(exact_code.error().code)) {
    return std::unexpected(std::move(exact_code.error().message));
  }
  if (!exact_code || exact.needs_ecmascript_engine) {
    // Checked for ECMAScript's syntax through its translation, the pattern runs on the engine
    // of ECMAScript's own semantics; where PCRE2 stopped at one of its bounds and that engine
    // fails too, PCRE2's message stands.
    auto engine = EcmaScriptMatcher::compile(source, {kHeavyLineBudget, kHeavySearchBudget});
    if (!engine) return std::unexpected(exact_code ? std::move(engine.error()) : std::move(exact_code.error().message));
    impl->ecmascript = std::move(*engine);
    // Without back references, a pattern whose lookbehinds always hold matches wherever this
    // one does: PCRE2 turns the other lines away first, and its study serves the quick test.
    std::optional<std::expected<CodePtr, CompileFailure>> loose;
    if (!exact.has_back_reference && !exact.has_large_count) {
      loose = compile_translated(translate_ecmascript_pattern(source, /*native_dot=*/true, /*lookbehinds_hold=*/true),
                                 source.size(), impl->fast_jit);
    }
    if (!loose || !*loose) {
      impl->fast_jit = false;
      impl->literal = required_literal(source);
      impl->any_start = true;
      for (std::size_t c = 0; c < 0x100; ++c) impl->may_start[c] = true;
      return LineMatcher(std::move(impl));
    }
    impl->fast = std::move(**loose);
  } else if (fast.text == exact.text) {
    impl->fast = std::move(*exact_code);
    impl->fast_jit = impl->exact_jit;
  } else {
    auto fast_code = compile_translated(fast, source.size(), impl->fast_jit);
    if (!fast_code) return std::unexpected(std::move(fast_code.error().message));
    impl->fast = std::move(*fast_code);
    impl->exact = std::move(*exact_code);
  }
  impl->match_context = pcre2_match_context_create(nullptr);
  impl->match_data = pcre2_match_data_create(1, nullptr);
  if (!impl->match_context || !impl->match_data) return std::unexpected(pcre2_message(PCRE2_ERROR_NOMEMORY));
  pcre2_set_match_limit(impl->match_context, kMatchLimit);
  pcre2_set_depth_limit(impl->match_context, kDepthLimit);
  pcre2_set_callout(impl->match_context, &count_attempt, impl.get());
  if (impl->fast_jit || impl->exact_jit) {
    impl->jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (impl->jit_stack) pcre2_jit_stack_assign(impl->match_context, nullptr, impl->jit_stack);
  }
  impl->literal = required_literal(source);
  std::uint32_t min_length = 0;
  if (pcre2_pattern_info(impl->fast.get(), PCRE2_INFO_MINLENGTH, &min_length) == 0) impl->min_length = min_length;
  std::uint32_t first_type = 0;
  const std::uint8_t* bitmap = nullptr;
  std::uint32_t first_unit = 0;
  pcre2_pattern_info(impl->fast.get(), PCRE2_INFO_FIRSTCODETYPE, &first_type);
  if (first_type == 1 && pcre2_pattern_info(impl->fast.get(), PCRE2_INFO_FIRSTCODEUNIT, &first_unit) == 0) {
    // The unit may stand for both cases of a letter.
    if (first_unit < 0x80) {
      const auto c = static_cast<unsigned char>(first_unit);
      impl->start_units[c] = true;
      if (c >= 'a' && c <= 'z') impl->start_units[c - 'a' + 'A'] = true;
      if (c >= 'A' && c <= 'Z') impl->start_units[c - 'A' + 'a'] = true;
    }
  } else if (first_type == 0 && pcre2_pattern_info(impl->fast.get(), PCRE2_INFO_FIRSTBITMAP, &bitmap) == 0 &&
             bitmap != nullptr) {
    for (std::size_t c = 0; c < 0x80; ++c) impl->start_units[c] = ((bitmap[c / 8] >> (c % 8)) & 1) != 0;
  } else {
    impl->any_start = true;
  }
  for (std::size_t c = 0; c < 0x100; ++c) impl->may_start[c] = c >= 0x80 || impl->start_units[c];
  return LineMatcher(std::move(impl));
}

std::expected<bool, std::string> LineMatcher::matches(std::u16string_view line) {
  const bool exact = impl_->exact && has_separator_terminator(line);
  return run(line, exact);
}

std::expected<bool, std::string> LineMatcher::run(std::u16string_view line, bool exact) {
  if (impl_->ecmascript) {
    if (impl_->fast) {
      // Only a line the looser pattern matches can match (a bound it meets decides nothing).
      auto may = run_pcre2(line, /*exact=*/false);
      if (may && !*may) return false;
    }
    return impl_->ecmascript->matches(line);
  }
  return run_pcre2(line, exact);
}

std::expected<bool, std::string> LineMatcher::run_pcre2(std::u16string_view line, bool exact) {
  static constexpr char16_t kEmpty[1] = {0};
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.empty() ? kEmpty : line.data());
  pcre2_code* code = exact ? impl_->exact.get() : impl_->fast.get();
  const bool jit = exact ? impl_->exact_jit : impl_->fast_jit;
  impl_->attempts = 0;
  const int rc = jit ? pcre2_jit_match(code, subject, line.size(), 0, 0, impl_->match_data, impl_->match_context)
                     : pcre2_match(code, subject, line.size(), 0, 0, impl_->match_data, impl_->match_context);
  if (impl_->attempts >= kAttemptsBetweenClockReads) {
    impl_->timed_total += std::chrono::steady_clock::now() - impl_->timed_since;
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::unexpected(pcre2_message(rc));
}

std::expected<bool, std::string> LineMatcher::matches_utf8(std::string_view line) {
  // ASCII widens unit for unit into the reused buffer; anything else takes the lenient decoder.
  std::u16string& buffer = impl_->buffer;
  buffer.resize(line.size());
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  unsigned char high = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    high |= in[k];
    buffer[k] = in[k];
  }
  if (high < 0x80) return run(buffer, /*exact=*/false);
  buffer = text::utf8_to_utf16(line);
  return matches(buffer);
}

bool LineMatcher::may_match_utf8(std::string_view line) const {
  if (line.size() < impl_->min_length) return false;  // UTF-8 never has fewer bytes than UTF-16 units
  if (impl_->any_start) return true;
  return std::any_of(line.begin(), line.end(),
                     [this](char c) { return impl_->may_start[static_cast<unsigned char>(c)]; });
}

const std::string& LineMatcher::literal() const { return impl_->literal; }
bool LineMatcher::uses_jit() const { return impl_->fast_jit; }

}  // namespace veltane::workspace
