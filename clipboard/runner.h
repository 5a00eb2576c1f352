// Runs a clipboard tool as a child process, without a shell: feeding it a
// text on standard input, or collecting its standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace clipboard {

// argv: the tool name first, then its arguments, ended by a null entry.
using ArgumentList = const char* const*;

struct CommandResult {
    std::int32_t status = -1;  // exit status 0..255, or -1 (not started, signal, wait failed)
    std::string output;
};

// Writes text to the tool's standard input; its standard output and error go
// to /dev/null. Returns the exit status, 127 when the tool cannot be started,
// -1 when nothing could be started, the wait failed or a signal ended it.
int run_with_input(ArgumentList argv, std::string_view text);

// Collects the tool's standard output; its standard error goes to /dev/null
// and it inherits standard input.
CommandResult run_capture(ArgumentList argv);

// The tool's standard output when it exited with status 0, else "".
std::string capture_output(ArgumentList argv);

}  // namespace clipboard
