#pragma once
// Child processes: starting a program with exactly the standard streams, working directory,
// environment and grouping asked for; checking, waiting for and killing it; finding programs
// the way the system does (never in the current directory); and running a program to its end
// with its output captured.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/environment.hpp"
#include "support/os/error.hpp"
#include "support/os/pipe.hpp"

namespace veltane::os {

class ProcessContainer;

// What one standard stream of a child is connected to.
class Stdio {
 public:
  enum class Kind : std::uint8_t { Null, Pipe, File };
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  // The null device.
  static Stdio null() { return Stdio(Kind::Null, kNone); }
  // A new pipe whose other end the spawner returns.
  static Stdio pipe() { return Stdio(Kind::Pipe, kNone); }
  // An open handle of the caller (a file, say); borrowed: it must stay open until spawn
  // returns, and the caller still closes it.
  static Stdio from(const Handle& handle) { return Stdio(Kind::File, handle.native()); }

  Kind kind() const { return kind_; }
  Native native() const { return native_; }

 private:
  Stdio(Kind kind, Native native) : kind_(kind), native_(native) {}
  Kind kind_;
  Native native_;
};

struct SpawnOptions {
  // The program's path; it is not looked up (see find_program), and a bare name without a
  // directory is not found.
  std::string program;
  // The arguments after the program name, passed exactly as given.
  std::vector<std::string> args;
  // Working directory of the child; this process's own when absent.
  std::optional<std::string> cwd;
  // The child's whole environment; this process's own when absent.
  std::optional<std::vector<EnvVar>> env;
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  // The child leads a new process group, so its whole tree can be signalled at once (on
  // Windows: creation flags "no window" and "new process group").
  bool new_process_group = false;
  // The child's tree must be stoppable as a whole, and nothing more is asked of its creation:
  // on POSIX the child leads a new process group, which the tree stop signals; on Windows no
  // creation flag is set, as the container and the tree stop find the tree by itself.
  bool stoppable_tree = false;
  // The child leads a new session with no terminal and lives on after this process; it also
  // leads its own process group then.
  bool detached = false;
  // A container (descendants.hpp) that the child is put in before it runs, so that whatever
  // it starts is held there too; borrowed, it must stay alive until spawn returns. Ignored
  // where containers hold nothing (POSIX).
  ProcessContainer* container = nullptr;
  // When set, the very file this handle refers to is started, whatever `program` names by now;
  // `program` still gives the child its first argument. The handle comes from open_program and
  // is borrowed: it must stay open until spawn returns. On Linux the child executes the
  // descriptor itself (a script's interpreter reads it as /proc/self/fd/3, the one descriptor
  // the child then holds besides its standard streams); on Windows the handle, which shares
  // reading only, keeps the file from being written, replaced or deleted until the process has
  // started from `program`.
  const Handle* program_handle = nullptr;
};

// A started child process. Only the owner of this object waits for the process (on its own
// process id); nothing here reaps other children.
class Child {
 public:
  Child() = default;
  explicit Child(std::int64_t pid, std::intptr_t native = -1) : pid_(pid), native_(native) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Reaps the process if it has already ended; a process still running is left to run.
  ~Child();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  bool valid() const { return pid_ > 0; }

  // The exit code when the process has ended, without blocking; nullopt while it runs. The
  // code is the exit status, or 128 + N for a process ended by signal N.
  std::expected<std::optional<int>, Error> try_wait();
  // Like try_wait, but an ended process is left unreaped: its id (and the id of the process
  // group it led) cannot be given to another process until wait() or try_wait() reaps it.
  std::expected<std::optional<int>, Error> peek_exit();
  // Waits for the end of the process and returns its exit code.
  std::expected<int, Error> wait();
  // Ends the process itself at once (SIGKILL on POSIX); a process already waited for is left
  // alone.
  std::expected<void, Error> kill();

 private:
  void reap_if_ended() noexcept;
  std::int64_t pid_ = -1;
  // The process handle on platforms that have one (Windows); -1 elsewhere.
  [[maybe_unused]] std::intptr_t native_ = -1;
  std::optional<int> exit_code_;
};

struct SpawnedChild {
  Child child;
  // The parent's ends of the streams that were asked for as Stdio::pipe().
  std::optional<WritePipe> in;
  std::optional<ReadPipe> out;
  std::optional<ReadPipe> err;
};

// Starts the program. A program that cannot be executed, or a working directory that cannot
// be entered, is an error here, never a child that exits at once. The child gets exactly its
// three standard streams and no other handle of this process, and the default action of
// every signal this process ignores or blocks.
std::expected<SpawnedChild, Error> spawn(const SpawnOptions& options);

// Where `name` would be started from: the directory of the running program, then each
// absolute directory of PATH in order; empty and relative PATH entries (the current
// directory) are skipped. A name that contains "/" is returned as given. NotFound when no
// directory holds an executable file of that name.
std::expected<std::string, Error> find_program(std::string_view name);

struct CapturedOutput {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs `program` (looked up with find_program) with `args`, standard input the null device,
// and waits for it, collecting its standard output and standard error side by side so that
// neither can fill up and stall the child.
std::expected<CapturedOutput, Error> run_captured(const std::string& program, const std::vector<std::string>& args);

// Signals every process of the group that `group_id` leads: a polite request to end, or
// forced. A group that no longer exists is not an error.
std::expected<void, Error> kill_process_group(std::uint32_t group_id, bool forced);

// Whether the process with this id still runs: it exists (or exists and may not be signalled
// by us) and has not ended. A process that has ended but is not yet reaped counts as ended.
bool process_alive(std::uint32_t pid);

}  // namespace veltane::os
