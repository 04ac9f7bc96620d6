#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "support/os/process.hpp"

extern char** environ;

namespace veltane::os {

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// posix_spawn's helper objects, destroyed on every path.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnAttributes() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Moves a borrowed descriptor that sits among 0-2 out of the way of the child's standard
// streams (see make_pipe). The copy lives until the spawn has happened.
std::expected<Handle, Error> copy_above_standard_streams(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(Error::last());
  return Handle::adopt(moved);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_if_ended();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reap_if_ended(); }

void Child::reap_if_ended() noexcept {
  if (pid_ > 0 && !exit_code_) (void)try_wait();
}

std::expected<std::optional<int>, Error> Child::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r > 0) break;
    if (errno != EINTR) return std::unexpected(Error::last());
  }
  exit_code_ = decode_status(status);
  return exit_code_;
}

std::expected<std::optional<int>, Error> Child::peek_exit() {
  if (exit_code_) return exit_code_;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<int>();
      if (info.si_code == CLD_EXITED) return std::optional<int>(info.si_status);
      return std::optional<int>(128 + info.si_status);
    }
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<int, Error> Child::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::last());
  }
  exit_code_ = decode_status(status);
  return *exit_code_;
}

std::expected<void, Error> Child::kill() {
  // Once waited for, the process id may already belong to someone else.
  if (exit_code_ || pid_ <= 0) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return std::unexpected(Error::last());
  return {};
}

namespace {

std::expected<void, Error> check(int rc) {
  if (rc != 0) return std::unexpected(Error::from_code(rc));
  return {};
}

// The descriptor each of the child's standard streams comes from (-1: the null device), and
// the child's ends of its pipes and moved copies of borrowed handles, closed in this process
// when spawn returns, after the child has made its own copies.
struct StreamSources {
  int fds[3] = {-1, -1, -1};
  std::vector<Handle> child_ends;
};

std::expected<StreamSources, Error> prepare_streams(const Stdio* const (&streams)[3], SpawnedChild& result) {
  StreamSources sources;
  sources.child_ends.reserve(3);
  for (int fd = 0; fd < 3; ++fd) {
    const Stdio& stdio = *streams[fd];
    if (stdio.kind() == Stdio::Kind::Pipe) {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      Handle child_end = fd == 0 ? pipe->read.take_handle() : pipe->write.take_handle();
      sources.fds[fd] = static_cast<int>(child_end.native());
      sources.child_ends.push_back(std::move(child_end));
      if (fd == 0) result.in.emplace(std::move(pipe->write));
      else if (fd == 1) result.out.emplace(std::move(pipe->read));
      else result.err.emplace(std::move(pipe->read));
    } else if (stdio.kind() == Stdio::Kind::File) {
      int source = static_cast<int>(stdio.native());
      if (source >= 0 && source <= 2) {
        auto copy = copy_above_standard_streams(source);
        if (!copy) return std::unexpected(copy.error());
        source = static_cast<int>(copy->native());
        sources.child_ends.push_back(std::move(*copy));
      }
      sources.fds[fd] = source;
    }
  }
  return sources;
}

// A program started from the descriptor this process holds it by (SpawnOptions::program_handle):
// the child executes /proc/self/fd/N, which opens the very file the descriptor refers to. A
// script is run by its interpreter on that path, so its descriptor stays open across the exec
// (as descriptor 3); a binary's descriptor is close-on-exec and goes with the exec.
struct ProgramSource {
  int fd = -1;
  bool script = false;
  // A copy of the descriptor above the numbers the child's file actions use; closed in this
  // process when spawn returns.
  Handle copy;
  std::string exec_path;
};

std::expected<ProgramSource, Error> prepare_program(const Handle& handle) {
  ProgramSource source;
  source.fd = static_cast<int>(handle.native());
  char start[2] = {0, 0};
  ssize_t n;
  do {
    n = ::pread(source.fd, start, sizeof start, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Error::last());
  source.script = n == 2 && start[0] == '#' && start[1] == '!';
  // Descriptors 0-3 are the ones the child's actions write to.
  if (source.fd <= 3) {
    const int moved = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) return std::unexpected(Error::last());
    source.copy = Handle::adopt(moved);
    source.fd = moved;
  }
  source.exec_path = "/proc/self/fd/" + std::to_string(source.script ? 3 : source.fd);
  return source;
}

// What the child does before the program runs: connect its streams, change directory, close
// every other descriptor.
std::expected<void, Error> add_file_actions(posix_spawn_file_actions_t* actions, const Stdio* const (&streams)[3],
                                            const StreamSources& sources, const std::optional<std::string>& cwd,
                                            const ProgramSource* program) {
  for (int fd = 0; fd < 3; ++fd) {
    std::expected<void, Error> added;
    switch (streams[fd]->kind()) {
      case Stdio::Kind::Null:
        added = check(posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
        break;
      case Stdio::Kind::Pipe:
      case Stdio::Kind::File: added = check(posix_spawn_file_actions_adddup2(actions, sources.fds[fd], fd)); break;
    }
    if (!added) return std::unexpected(added.error());
  }
  if (cwd) {
    if (auto added = check(posix_spawn_file_actions_addchdir_np(actions, cwd->c_str())); !added) {
      return std::unexpected(added.error());
    }
  }
  int close_from = 3;
  if (program && program->script) {
    // dup2 leaves the copy without close-on-exec: the interpreter opens it after the exec.
    if (auto added = check(posix_spawn_file_actions_adddup2(actions, program->fd, 3)); !added) {
      return std::unexpected(added.error());
    }
    close_from = 4;
  }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  if (program && !program->script) {
    // The binary's own descriptor must survive until the exec, which then closes it.
    for (int fd = 3; fd < program->fd; ++fd) {
      if (auto added = check(posix_spawn_file_actions_addclose(actions, fd)); !added) {
        return std::unexpected(added.error());
      }
    }
    close_from = program->fd + 1;
  }
  // Every descriptor of this process is close-on-exec already; this also covers descriptors
  // that libraries opened without the flag.
  if (auto added = check(posix_spawn_file_actions_addclosefrom_np(actions, close_from)); !added) {
    return std::unexpected(added.error());
  }
#else
  (void)close_from;
#endif
  return {};
}

// The child's session or process group, and its signal dispositions and mask.
std::expected<void, Error> set_attributes(posix_spawnattr_t* attr, const SpawnOptions& options) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.detached) {
    // A session leader leads its own process group as well; asking for both would fail.
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group || options.stoppable_tree) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (auto set = check(posix_spawnattr_setpgroup(attr, 0)); !set) return std::unexpected(set.error());
  }
  // This process ignores SIGPIPE; a child that inherited that would never die of a closed
  // pipe (a shell pipeline such as "yes | head" would run forever).
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  if (auto set = check(posix_spawnattr_setsigdefault(attr, &all)); !set) return std::unexpected(set.error());
  if (auto set = check(posix_spawnattr_setsigmask(attr, &none)); !set) return std::unexpected(set.error());
  return check(posix_spawnattr_setflags(attr, flags));
}

// argv and envp as execve takes them, pointing into `options` and into entries kept here.
struct ProgramVectors {
  std::vector<char*> argv;
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;

  explicit ProgramVectors(const SpawnOptions& options) {
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (options.env) {
      env_entries.reserve(options.env->size());
      for (const EnvVar& var : *options.env) env_entries.push_back(var.name + "=" + var.value);
      envp.reserve(env_entries.size() + 1);
      for (std::string& entry : env_entries) envp.push_back(entry.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
  ProgramVectors(const ProgramVectors&) = delete;
  ProgramVectors& operator=(const ProgramVectors&) = delete;
};

}  // namespace

std::expected<SpawnedChild, Error> spawn(const SpawnOptions& options) {
  // execve would take a bare name relative to the child's working directory: a program of
  // that name planted there would run. Bare names go through find_program instead.
  if (options.program.find('/') == std::string::npos) return std::unexpected(Error::from_code(ENOENT));
  SpawnedChild result;
  const Stdio* const streams[3] = {&options.in, &options.out, &options.err};
  auto sources = prepare_streams(streams, result);
  if (!sources) return std::unexpected(sources.error());

  SpawnAttributes spawn_attributes;
  posix_spawn_file_actions_t* actions = &spawn_attributes.actions;
  posix_spawnattr_t* attr = &spawn_attributes.attr;
  if (int rc = posix_spawn_file_actions_init(actions); rc != 0) return std::unexpected(Error::from_code(rc));
  spawn_attributes.actions_ok = true;
  if (int rc = posix_spawnattr_init(attr); rc != 0) return std::unexpected(Error::from_code(rc));
  spawn_attributes.attr_ok = true;
  std::optional<ProgramSource> program;
  if (options.program_handle) {
    auto prepared = prepare_program(*options.program_handle);
    if (!prepared) return std::unexpected(prepared.error());
    program = std::move(*prepared);
  }
  if (auto added = add_file_actions(actions, streams, *sources, options.cwd, program ? &*program : nullptr); !added) {
    return std::unexpected(added.error());
  }
  if (auto set = set_attributes(attr, options); !set) return std::unexpected(set.error());

  ProgramVectors vectors(options);
  // glibc reports a failure in the child before the program runs (a working directory that
  // cannot be entered, a program that cannot be executed) as posix_spawn's own result.
  pid_t pid = -1;
  const char* path = program ? program->exec_path.c_str() : options.program.c_str();
  if (int rc = posix_spawn(&pid, path, actions, attr, vectors.argv.data(), vectors.env); rc != 0) {
    return std::unexpected(Error::from_code(rc));
  }
  result.child = Child(pid);
  return result;
}

std::expected<std::string, Error> find_program(std::string_view name) {
  const Error not_found = Error::from_code(ENOENT);
  if (name.empty()) return std::unexpected(not_found);
  if (name.find('/') != std::string_view::npos) return std::string(name);

  auto executable_in = [&](std::string_view dir) -> std::optional<std::string> {
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
    return candidate;
  };

  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string_view exe(self, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash != std::string_view::npos) {
      if (auto found = executable_in(slash == 0 ? std::string_view("/") : exe.substr(0, slash))) return *found;
    }
  }

  if (const char* path = ::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries name the current directory, which is never searched.
      if (!dir.empty() && dir.front() == '/') {
        if (auto found = executable_in(dir)) return *found;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(not_found);
}

std::expected<CapturedOutput, Error> run_captured(const std::string& program, const std::vector<std::string>& args) {
  auto path = find_program(program);
  if (!path) return std::unexpected(path.error());
  SpawnOptions options;
  options.program = *path;
  options.args = args;
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());

  CapturedOutput captured{0, {}, {}};
  ReadPipe* pipes[2] = {&*spawned->out, &*spawned->err};
  std::string* sinks[2] = {&captured.out, &captured.err};
  char buffer[8192];
  auto fail = [&](const Error& error) -> std::expected<CapturedOutput, Error> {
    (void)spawned->child.kill();
    (void)spawned->child.wait();
    return std::unexpected(error);
  };
  while (pipes[0]->is_open() || pipes[1]->is_open()) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!pipes[i]->is_open()) continue;
      fds[count] = pollfd{static_cast<int>(pipes[i]->handle().native()), POLLIN, 0};
      which[count++] = i;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last());
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      ReadPipe& pipe = *pipes[which[k]];
      auto n = pipe.read(buffer);
      if (!n) return fail(n.error());
      if (*n == 0) pipe.close();
      else sinks[which[k]]->append(buffer, *n);
    }
  }
  auto code = spawned->child.wait();
  if (!code) return std::unexpected(code.error());
  captured.exit_code = *code;
  return captured;
}

std::expected<void, Error> kill_process_group(std::uint32_t group_id, bool forced) {
  // kill(-1) and kill(-0) would reach every process we may signal or our own group; an id
  // that cannot name a child's group is refused rather than passed on.
  if (group_id < 2 || group_id > static_cast<std::uint32_t>(INT_MAX) ||
      static_cast<pid_t>(group_id) == ::getpgrp()) {
    return std::unexpected(Error::from_code(EINVAL));
  }
  // Like taskkill's status, a refusal is not examined: EPERM means no member of the group
  // could be signalled (a set-user-id leader, say), and the caller keeps waiting for the
  // process as for any other that has not ended yet.
  if (::kill(-static_cast<pid_t>(group_id), forced ? SIGKILL : SIGTERM) != 0 && errno != ESRCH && errno != EPERM) {
    return std::unexpected(Error::last());
  }
  return {};
}

bool process_alive(std::uint32_t pid) {
  // Ids 0 and beyond pid_t would name our own group or every process to kill().
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Without /proc there is no zombie to tell apart; the signal test stands.
  if (fd < 0) return errno != ENOENT;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  const int read_error = n < 0 ? errno : 0;
  ::close(fd);
  // A process that ends between the open and the read fails the read with ESRCH.
  if (n < 0) return read_error != ESRCH;
  if (n == 0) return true;
  // "pid (command) S ...": the command may itself hold ')', so the state follows the last one.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= text.size()) return true;
  const char state = text[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace veltane::os
