// Runs a clipboard tool as a child process, without a shell: feeding it a
// text on standard input, or collecting its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "clipboard/pieces.h"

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

// The most a capturing run collects: far more than anyone pastes, and
// enough for a screenshot's worth of text; past it the run fails.
constexpr std::size_t tool_output_limit = std::size_t{256} << 20;

struct CommandResult {
    std::int32_t status = -1;  // exit status 0..255, or -1 (not started, signal, wait failed)
    TextPieces output;         // what a capturing run read
    int exec_error = 0;        // why the tool could not be executed (status 127), else 0
    int start_error = 0;       // why no process could be made for it (status -1), else 0
    int end_signal = 0;        // the signal that ended it (status -1), unless it was our kill
    bool timed_out = false;    // killed at the time limit
    bool too_large = false;    // killed when its output passed the limit
};

// How a run may end early: stop_fd becoming readable ends it as the time
// limit does (-1 for none). The limit counts the time the process ran.
struct RunBounds {
    std::chrono::milliseconds limit = tool_time_limit;
    int stop_fd = -1;
    std::size_t output_limit = tool_output_limit;
};

// Writes text to the tool's standard input; its standard output and error go
// to /dev/null. status: the exit status, 127 when the tool cannot be
// executed (exec_error says why), -1 when nothing could be started, the
// wait failed or a signal ended it. A tool still running at the bound is
// killed, which gives -1. Neither run changes the caller's errno.
CommandResult run_with_input(ArgumentList argv, std::string_view text, RunBounds bounds = {});

// Collects the tool's standard output; its standard input and error are
// /dev/null, so it never reads the user's keys. Bounded as run_with_input
// is, and by the output limit.
CommandResult run_capture(ArgumentList argv, RunBounds bounds = {});

}  // namespace clipboard
