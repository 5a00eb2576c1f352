// The editor loop: one prompt on a terminal, from raw mode to its outcome.
#pragma once

#include <functional>
#include <future>
#include <string>

#include "input/core.h"

namespace input {

class Terminal;

// Starts one clipboard fetch and hands over its text when it is done; the
// fetch wakes the prompt's wait (wake_prompt) once its text is ready.
using ClipboardFetch = std::function<std::future<std::string>()>;

// The clipboard's text, fetched on a worker thread.
std::future<std::string> fetch_clipboard_text();

// One prompt on the process's terminal with the real clipboard.
EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, const PromptOptions& options);
// One prompt on the given terminal and clipboard.
EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, const PromptOptions& options,
                       Terminal& terminal, const ClipboardFetch& fetch);

}  // namespace input
