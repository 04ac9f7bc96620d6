#include <windows.h>

#include "support/os/descendants.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

// Windows keeps a tree together in a job object; the other ways of finding its processes are
// POSIX ones.
bool adopt_orphaned_descendants() { return false; }

std::vector<std::uint32_t> own_descendants() { return {}; }

std::vector<std::uint32_t> processes_with_environment_entry(std::string_view) { return {}; }

bool environment_marks_visible() { return false; }

std::uint32_t process_group_of(std::uint32_t) { return 0; }

std::expected<void, Error> signal_process(std::uint32_t pid, bool forced) {
  // Windows has no polite request for a console process; only the forced end is sent.
  if (!forced) return {};
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return {};
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
  return {};
}

void reap_adopted_children(std::uint32_t) {}

ProcessContainer ProcessContainer::create() {
  ProcessContainer container;
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) container.handle_ = Handle::adopt(win32::native_of(job));
  return container;
}

std::expected<void, Error> ProcessContainer::terminate() {
  if (!valid()) return {};
  if (!::TerminateJobObject(win32::handle_of(handle_.native()), 1)) return std::unexpected(Error::last());
  return {};
}

bool ProcessContainer::holds_running_process() const {
  if (!valid()) return false;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(win32::handle_of(handle_.native()), JobObjectBasicAccountingInformation, &info,
                                   sizeof info, nullptr)) {
    return true;
  }
  return info.ActiveProcesses > 0;
}

}  // namespace veltane::os
