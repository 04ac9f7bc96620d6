// The harness on Windows: the program under test runs through the platform layer's spawn, and
// a reader thread per output stream collects what it writes, since anonymous pipes cannot be
// waited on with a time-out.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "program.hpp"
#include "support/os/environment.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"

namespace veltane::testing {

namespace {

// The build bakes in the build machine's paths ("/work/build/..." when cross-built); the
// programs get them in the Windows form, with a drive, as a Windows caller would pass them.
std::string windows_form(const std::string& baked) {
  auto canonical = os::canonicalize(baked);
  return canonical ? os::path::strip_verbatim_prefix(*canonical) : baked;
}

}  // namespace

std::string norvane_path() { return windows_form(VELTANE_NORVANE_PATH); }
std::string pellick_path() { return windows_form(VELTANE_PELLICK_PATH); }
std::string fixtures_dir() { return windows_form(VELTANE_E2E_FIXTURES_DIR); }

namespace {

// What the reader threads fill; shared with them so that a thread still waiting on a pipe a
// grandchild holds open outlives the harness safely. `closing` asks the reader to close its
// end of the pipe, as a controlling program that stops reading does.
struct Stream {
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  bool eof = false;
  std::atomic<bool> closing{false};
};

struct State {
  os::Child child;
  std::optional<os::WritePipe> in;
  std::shared_ptr<Stream> out = std::make_shared<Stream>();
  std::shared_ptr<Stream> err = std::make_shared<Stream>();
  std::thread out_reader;
  std::thread err_reader;
};

// The reader asks the pipe how much is waiting before each read, so that it never blocks in a
// read and can close the pipe whenever the test asks.
std::thread start_reader(os::ReadPipe pipe, std::shared_ptr<Stream> stream) {
  return std::thread([pipe = std::move(pipe), stream]() mutable {
    char buffer[65536];
    const HANDLE handle = reinterpret_cast<HANDLE>(pipe.handle().native());
    auto finish = [&] {
      pipe.close();
      const std::lock_guard<std::mutex> lock(stream->mutex);
      stream->eof = true;
      stream->changed.notify_all();
    };
    for (;;) {
      if (stream->closing.load()) return finish();
      DWORD available = 0;
      if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return finish();
      if (available == 0) {
        ::Sleep(2);
        continue;
      }
      auto n = pipe.read(std::span<char>(buffer, std::min<std::size_t>(available, sizeof buffer)));
      if (!n || *n == 0) return finish();
      const std::lock_guard<std::mutex> lock(stream->mutex);
      stream->data.append(buffer, *n);
      stream->changed.notify_all();
    }
  });
}

State& state_of(const std::shared_ptr<void>& platform) { return *static_cast<State*>(platform.get()); }

// Waits for a reader's end of stream for a while; a reader held up by a grandchild is left
// to finish on its own.
void finish_reader(std::thread& reader, const std::shared_ptr<Stream>& stream, std::chrono::milliseconds patience) {
  if (!reader.joinable()) return;
  std::unique_lock<std::mutex> lock(stream->mutex);
  const bool ended = stream->changed.wait_for(lock, patience, [&] { return stream->eof; });
  lock.unlock();
  if (ended) reader.join();
  else reader.detach();
}

}  // namespace

JsonLinesProgram::JsonLinesProgram(std::string program, ProcessOptions options) {
  auto state = std::make_shared<State>();
  std::vector<os::EnvVar> set;
  for (const std::string& entry : options.env_set) {
    const auto eq = entry.find('=');
    set.push_back(os::EnvVar{entry.substr(0, eq), eq == std::string::npos ? std::string() : entry.substr(eq + 1)});
  }
  os::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = options.args;
  spawn.cwd = options.cwd;
  spawn.env = os::adjusted_environment(os::environment(), options.env_unset, set);
  spawn.in = os::Stdio::pipe();
  spawn.out = os::Stdio::pipe();
  spawn.err = os::Stdio::pipe();
  // Wine now and then refuses to create a process under load with "Internal error" (1359),
  // having started nothing; the harness asks again rather than fail the test for it.
  auto spawned = os::spawn(spawn);
  for (int retry = 0; !spawned && spawned.error().code == ERROR_INTERNAL_ERROR && retry < 5; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    spawned = os::spawn(spawn);
  }
  if (!spawned) throw std::runtime_error("cannot start program " + program + ": " + spawned.error().display());
  pid_ = static_cast<int>(spawned->child.id());
  state->child = std::move(spawned->child);
  state->in = std::move(spawned->in);
  state->out_reader = start_reader(std::move(*spawned->out), state->out);
  state->err_reader = start_reader(std::move(*spawned->err), state->err);
  platform_ = state;
}

JsonLinesProgram::~JsonLinesProgram() {
  State& state = state_of(platform_);
  if (!status_) {
    (void)state.child.kill();
    (void)state.child.wait();
  }
  state.in.reset();
  finish_reader(state.out_reader, state.out, std::chrono::seconds(5));
  finish_reader(state.err_reader, state.err, std::chrono::seconds(5));
}

bool JsonLinesProgram::write_raw(std::string_view bytes) {
  State& state = state_of(platform_);
  if (!state.in || !state.in->is_open()) return false;
  return state.in->write_all(bytes).has_value();
}

void JsonLinesProgram::close_stdin() { state_of(platform_).in.reset(); }

void JsonLinesProgram::close_stdout() {
  State& state = state_of(platform_);
  state.out->closing.store(true);
  finish_reader(state.out_reader, state.out, std::chrono::seconds(30));
  out_eof_ = true;
}

void JsonLinesProgram::drain_stderr(bool) {}

std::optional<std::string> JsonLinesProgram::read_line(std::chrono::milliseconds timeout) {
  State& state = state_of(platform_);
  if (state.out->closing.load()) return std::nullopt;
  Stream& out = *state.out;
  std::unique_lock<std::mutex> lock(out.mutex);
  std::size_t nl = std::string::npos;
  out.changed.wait_for(lock, timeout, [&] {
    nl = out.data.find('\n');
    return nl != std::string::npos || out.eof;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out.data.substr(0, nl);
  out.data.erase(0, nl + 1);
  return line;
}

bool JsonLinesProgram::kill() {
  if (status_) return false;
  State& state = state_of(platform_);
  // The child's own handle, never its id: an ended process's id soon names another process.
  auto ended = state.child.peek_exit();
  if (!ended || *ended) return false;
  auto killed = state.child.kill();
  EXPECT_TRUE(killed.has_value()) << killed.error().display();
  return true;
}

int JsonLinesProgram::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  State& state = state_of(platform_);
  close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto code = state.child.try_wait();
    if (code && *code) {
      status_ = **code;
      break;
    }
    if (!code || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "program did not exit in time";
      (void)state.child.kill();
      auto killed = state.child.wait();
      status_ = killed ? *killed : -1;
      break;
    }
    ::Sleep(10);
  }
  finish_reader(state.out_reader, state.out, std::chrono::seconds(30));
  finish_reader(state.err_reader, state.err, std::chrono::seconds(30));
  return *status_;
}

std::string JsonLinesProgram::stderr_text() {
  Stream& err = *state_of(platform_).err;
  const std::lock_guard<std::mutex> lock(err.mutex);
  return err.data;
}

std::string JsonLinesProgram::remaining_stdout() {
  Stream& out = *state_of(platform_).out;
  const std::lock_guard<std::mutex> lock(out.mutex);
  std::string rest;
  rest.swap(out.data);
  return rest;
}

}  // namespace veltane::testing
