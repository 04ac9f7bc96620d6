#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/os/descendants.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

using win32::handle_of;
using win32::native_of;
using win32::widen;

namespace {

constexpr DWORD kStillActive = 259;

HANDLE process_handle(std::intptr_t native) { return handle_of(native); }

// The exit code as Windows reports it, read as a signed 32-bit number.
int exit_code_of(HANDLE process, Error* error) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    *error = Error::last();
    return -1;
  }
  return static_cast<int>(code);
}

// A child known only by its id (the process was started elsewhere) is opened on first use.
std::intptr_t open_by_id(std::int64_t pid) {
  const HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                 static_cast<DWORD>(pid));
  return h == nullptr ? -1 : native_of(h);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      native_(std::exchange(other.native_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_if_ended();
    if (native_ != -1) ::CloseHandle(process_handle(native_));
    pid_ = std::exchange(other.pid_, -1);
    native_ = std::exchange(other.native_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

// Closing the handle is what lets the system forget an ended process; a running one runs on.
Child::~Child() {
  if (native_ != -1) ::CloseHandle(process_handle(native_));
}

void Child::reap_if_ended() noexcept {
  if (pid_ > 0 && !exit_code_) (void)try_wait();
}

std::expected<std::optional<int>, Error> Child::peek_exit() {
  if (exit_code_) return exit_code_;
  if (native_ == -1 && pid_ > 0) native_ = open_by_id(pid_);
  if (native_ == -1) return std::unexpected(Error::from_code(ERROR_INVALID_HANDLE));
  const DWORD waited = ::WaitForSingleObject(process_handle(native_), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return std::unexpected(Error::last());
  Error error;
  const int code = exit_code_of(process_handle(native_), &error);
  if (error.code != 0) return std::unexpected(error);
  return std::optional<int>(code);
}

std::expected<std::optional<int>, Error> Child::try_wait() {
  // The handle stays open until the object goes, so the process id is not given to another
  // process while this object may still name it.
  auto peeked = peek_exit();
  if (peeked && *peeked) exit_code_ = *peeked;
  return peeked;
}

std::expected<int, Error> Child::wait() {
  if (exit_code_) return *exit_code_;
  if (native_ == -1 && pid_ > 0) native_ = open_by_id(pid_);
  if (native_ == -1) return std::unexpected(Error::from_code(ERROR_INVALID_HANDLE));
  if (::WaitForSingleObject(process_handle(native_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(Error::last());
  }
  Error error;
  const int code = exit_code_of(process_handle(native_), &error);
  if (error.code != 0) return std::unexpected(error);
  exit_code_ = code;
  return code;
}

std::expected<void, Error> Child::kill() {
  if (exit_code_) return {};
  if (native_ == -1 && pid_ > 0) native_ = open_by_id(pid_);
  if (native_ == -1) return {};
  if (!::TerminateProcess(process_handle(native_), 1)) {
    const Error error = Error::last();
    // A process that has just ended refuses termination with access denied.
    if (::WaitForSingleObject(process_handle(native_), 0) == WAIT_OBJECT_0) return {};
    return std::unexpected(error);
  }
  return {};
}

namespace {

// Appends one argument so that the C runtime's parsing of the command line gives it back
// unchanged: quoted when it is empty or holds white space or a quotation mark; inside the
// quotes a quotation mark is escaped, and backslashes are doubled only where they precede a
// quotation mark (an escaped one or the closing one).
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const SpawnOptions& options) {
  // The program name is read up to the next quotation mark, without escapes; a path cannot
  // hold one.
  std::wstring line = L"\"" + widen(options.program) + L"\"";
  for (const std::string& arg : options.args) {
    line.push_back(L' ');
    append_argument(line, widen(arg));
  }
  return line;
}

std::wstring environment_block(const std::vector<EnvVar>& env) {
  std::wstring block;
  for (const EnvVar& var : env) {
    block += widen(var.name);
    block.push_back(L'=');
    block += widen(var.value);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Spawns one at a time: the inheritable copies made for one child must not reach another
// child started at the same moment (where the system would pass on every inheritable handle).
std::mutex spawn_mutex;

struct AttributeList {
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::vector<unsigned char> storage;
  bool initialized = false;
  ~AttributeList() {
    if (initialized) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::expected<SpawnedChild, Error> spawn(const SpawnOptions& options) {
  // CreateProcess would take a bare name relative to the current directory: a program of that
  // name planted there would run. Bare names go through find_program instead.
  if (options.program.find_first_of("\\/") == std::string::npos) {
    return std::unexpected(Error::from_code(ERROR_FILE_NOT_FOUND));
  }
  SpawnedChild result;
  // The child's three handles: the parent's pipe ends stay here, the child's ends and the
  // null device are kept until the child has its copies.
  std::vector<Handle> keep;
  HANDLE sources[3] = {nullptr, nullptr, nullptr};
  const Stdio* const streams[3] = {&options.in, &options.out, &options.err};
  for (int fd = 0; fd < 3; ++fd) {
    const Stdio& stdio = *streams[fd];
    switch (stdio.kind()) {
      case Stdio::Kind::Null: {
        auto null = fd == 0 ? open_for_read("NUL") : open_for_append("NUL");
        if (!null) return std::unexpected(null.error());
        sources[fd] = handle_of(null->native());
        keep.push_back(std::move(*null));
        break;
      }
      case Stdio::Kind::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        Handle child_end = fd == 0 ? pipe->read.take_handle() : pipe->write.take_handle();
        sources[fd] = handle_of(child_end.native());
        keep.push_back(std::move(child_end));
        if (fd == 0) result.in.emplace(std::move(pipe->write));
        else if (fd == 1) result.out.emplace(std::move(pipe->read));
        else result.err.emplace(std::move(pipe->read));
        break;
      }
      case Stdio::Kind::File: sources[fd] = handle_of(stdio.native()); break;
    }
  }

  std::wstring line = command_line(options);
  const std::wstring program = widen(options.program);
  std::optional<std::wstring> cwd;
  if (options.cwd) cwd = widen(*options.cwd);
  std::optional<std::wstring> env;
  if (options.env) env = environment_block(*options.env);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A tree that need only be stoppable (stoppable_tree) asks for no flag: the container and
  // taskkill /T follow the tree by parent ids.
  if (options.new_process_group || options.detached) flags |= CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (options.detached) flags |= DETACHED_PROCESS;
  // A child bound for a container starts suspended, so that nothing it starts escapes it.
  const bool contained = options.container != nullptr && options.container->valid();
  if (contained) flags |= CREATE_SUSPENDED;

  const std::lock_guard<std::mutex> lock(spawn_mutex);
  // Inheritable copies of exactly the three handles, named in the attribute list as the only
  // handles the child inherits.
  std::vector<Handle> inheritable;
  HANDLE inherited[3];
  for (int fd = 0; fd < 3; ++fd) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), sources[fd], ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return std::unexpected(Error::last());
    }
    inherited[fd] = copy;
    inheritable.push_back(Handle::adopt(native_of(copy)));
  }
  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  attributes.list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!::InitializeProcThreadAttributeList(attributes.list, 1, 0, &size)) return std::unexpected(Error::last());
  attributes.initialized = true;
  if (!::UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    return std::unexpected(Error::last());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  startup.lpAttributeList = attributes.list;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        env ? static_cast<void*>(env->data()) : nullptr, cwd ? cwd->c_str() : nullptr,
                        &startup.StartupInfo, &info)) {
    return std::unexpected(Error::last());
  }
  if (contained) {
    // A container that refuses the process (one the system cannot nest, say) leaves the tree
    // to the other means of ending it.
    (void)::AssignProcessToJobObject(handle_of(options.container->handle().native()), info.hProcess);
    ::ResumeThread(info.hThread);
  }
  ::CloseHandle(info.hThread);
  result.child = Child(static_cast<std::int64_t>(info.dwProcessId), native_of(info.hProcess));
  return result;
}

namespace {

std::optional<std::string> file_in(const std::string& dir, std::string_view name) {
  if (dir.empty() || !path::is_absolute(dir)) return std::nullopt;
  auto existing = [](const std::string& candidate) {
    auto meta = metadata(candidate);
    return meta && meta->is_file;
  };
  std::string candidate = path::join(dir, name);
  if (existing(candidate)) return candidate;
  // A name without an extension is the program of that name with ".exe", as the system
  // starts it.
  if (name.find('.') == std::string_view::npos) {
    candidate += ".exe";
    if (existing(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string module_directory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return path::parent(win32::narrow(buffer)).value_or(std::string());
}

std::string system_directory(bool windows) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = windows ? ::GetWindowsDirectoryW(buffer, MAX_PATH + 1) : ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return win32::narrow(std::wstring_view(buffer, n));
}

}  // namespace

std::expected<std::string, Error> find_program(std::string_view name) {
  const Error not_found = Error::from_code(ERROR_FILE_NOT_FOUND);
  if (name.empty()) return std::unexpected(not_found);
  if (name.find_first_of("\\/") != std::string_view::npos) return std::string(name);

  for (const std::string& dir : {module_directory(), system_directory(false), system_directory(true)}) {
    if (auto found = file_in(dir, name)) return *found;
  }
  if (auto search = env_var("PATH")) {
    std::string_view rest(*search);
    for (;;) {
      const std::size_t semicolon = rest.find(';');
      std::string dir(rest.substr(0, semicolon));
      // A quoted entry is the directory inside the quotes.
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      // Empty and relative entries name the current directory, which is never searched.
      if (auto found = file_in(dir, name)) return *found;
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return std::unexpected(not_found);
}

std::expected<CapturedOutput, Error> run_captured(const std::string& program, const std::vector<std::string>& args) {
  auto found = find_program(program);
  if (!found) return std::unexpected(found.error());
  SpawnOptions options;
  options.program = *found;
  options.args = args;
  options.out = Stdio::pipe();
  options.err = Stdio::pipe();
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());

  // Anonymous pipes cannot be waited on together: standard error is drained on a thread of its
  // own while this one reads standard output.
  auto drain = [](ReadPipe& pipe, std::string& sink) -> std::expected<void, Error> {
    char buffer[8192];
    for (;;) {
      auto n = pipe.read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      sink.append(buffer, *n);
    }
  };
  CapturedOutput captured{0, {}, {}};
  std::expected<void, Error> err_read;
  std::thread err_thread([&] { err_read = drain(*spawned->err, captured.err); });
  auto out_read = drain(*spawned->out, captured.out);
  if (!out_read) (void)spawned->child.kill();
  err_thread.join();
  auto code = spawned->child.wait();
  if (!out_read) return std::unexpected(out_read.error());
  if (!err_read) return std::unexpected(err_read.error());
  if (!code) return std::unexpected(code.error());
  captured.exit_code = *code;
  return captured;
}

std::expected<void, Error> kill_process_group(std::uint32_t group_id, bool forced) {
  // Id 0 is the idle process and 4 the system; our own process is not a child's tree.
  if (group_id == 0 || group_id == 4 || group_id == ::GetCurrentProcessId()) {
    return std::unexpected(Error::from_code(ERROR_INVALID_PARAMETER));
  }
  // taskkill ends the process and every process it started; its status is not examined, and
  // a taskkill that cannot be found leaves the tree to end by itself.
  auto taskkill = find_program("taskkill.exe");
  if (!taskkill) return {};
  SpawnOptions options;
  options.program = *taskkill;
  options.args = {"/PID", std::to_string(group_id), "/T"};
  if (forced) options.args.push_back("/F");
  options.new_process_group = true;
  auto spawned = spawn(options);
  if (!spawned) {
    if (spawned.error().not_found()) return {};
    return std::unexpected(spawned.error());
  }
  auto waited = spawned->child.wait();
  if (!waited) return std::unexpected(waited.error());
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const BOOL ok = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return ok && code == kStillActive;
}

}  // namespace veltane::os
