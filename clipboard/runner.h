// Runs a clipboard tool as a child process, without a shell: feeding it a
// text on standard input, or collecting its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace clipboard {

// argv: the tool name first, then its arguments, ended by a null entry.
using ArgumentList = const char* const*;

// How long one tool run may take, reading or writing included. The tools
// answer in milliseconds, and the slowest honest case (Termux's tools, which
// ask the Android app, or a clipboard of many megabytes crossing the X
// server in pieces) in well under a second; a tool still running after this
// is stuck (a stopped selection owner makes xclip -o and xsel wait forever),
// and a submit in the editor may be waiting for it.
constexpr std::chrono::milliseconds tool_time_limit{5000};

struct CommandResult {
    std::int32_t status = -1;  // exit status 0..255, or -1 (not started, signal, wait failed)
    std::string output;
};

// Writes text to the tool's standard input; its standard output and error go
// to /dev/null. Returns the exit status, 127 when the tool cannot be started,
// -1 when nothing could be started, the wait failed or a signal ended it.
// A tool still running after limit is killed, which gives -1.
int run_with_input(ArgumentList argv, std::string_view text,
                   std::chrono::milliseconds limit = tool_time_limit);

// Collects the tool's standard output; its standard error goes to /dev/null
// and it inherits standard input. Bounded by limit as run_with_input is.
CommandResult run_capture(ArgumentList argv, std::chrono::milliseconds limit = tool_time_limit);

// The tool's standard output when it exited with status 0, else "".
std::string capture_output(ArgumentList argv);

}  // namespace clipboard
