#pragma once
// Termination requests noted rather than obeyed at once, for a program that must finish its
// work before it goes (the job runner ends its job's tree and records the job's end): SIGTERM,
// SIGINT and SIGHUP on POSIX, the console control events that stand in for them on Windows.

#include <optional>
#include <string_view>

namespace veltane::os {

// From now on the first termination request is noted; a second one ends the process at once,
// as the default action does. Call it before starting threads; children get the default
// actions back when they start.
void note_termination_requests();

// The name of the first request noted ("SIGTERM", "SIGINT", "SIGHUP"; on Windows
// "CTRL_C_EVENT", "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT", "CTRL_LOGOFF_EVENT" or
// "CTRL_SHUTDOWN_EVENT"); nullopt while none came.
std::optional<std::string_view> noted_termination_request();

// The work the request called for is done. On Windows a console that closes, or a logoff or
// shutdown, ends the process as soon as its handler returns: the handler waits for this (a
// bounded time). Nothing on POSIX.
void termination_request_handled();

}  // namespace veltane::os
