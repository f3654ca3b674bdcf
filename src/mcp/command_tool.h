// The assistant's `run_ssh_command`: one command line on a shared session's connection, over
// an exec channel of its own, after the user's approval where the share's mode or the
// command's risk asks for it, shown in the user's terminal but never typed into its shell.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lib/runtime.h"
#include "mcp/tools.h"
#include "ssh/exec.h"

namespace hv {
struct SshState;
}

namespace hv::mcp {

inline constexpr std::chrono::seconds kCommandTimeout{30};

constexpr std::string_view kRunningProgressText = "The command is still running.";

// The line that is classified, approved, echoed and run: "cd -- {quoted cwd} && {command}" when
// `cwd` has more than white space, the command alone otherwise.
std::string command_line_of(const RunCommand& args);

// That line as the user's terminal shows it, made inert. A line feed of the command really
// separates commands and breaks the line; one in `cwd` is a byte of a folder's name, shown
// as ^J, so that the echo cannot forge a line of its own.
std::string command_echo_of(const RunCommand& args);

// What a command's result reads: the capped output, then "(exit code N)" for a status other
// than 0 and "(killed by signal NAME)" for a signal, neither ever cut.
std::string command_result_text(const CommandOutput& output);

// Runs the tool. A cancellation of the calling coroutine while the command runs sends the
// command "TERM" and closes its channel; during the approval it withdraws the request.
Task<ToolOutcome> run_ssh_command(RunCommand args, std::shared_ptr<SshState> ssh, CallContext context);

// For tests: the command's time-out in place of 30 s; none restores it. The interval of
// progress reports is the frame's (set_progress_interval_for_tests, tools.h).
void set_command_timeout_for_tests(std::optional<std::chrono::seconds> timeout);

}  // namespace hv::mcp
