// The prompt editor's public face: three prompt operations and their constants.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace input {

inline const std::string timeout_sentinel = "KIRV_TIMEOUT_ERROR";
inline const std::string aborted_sentinel = "EDITING_ABORTED";
inline const std::string help_multiline_input =
    "Ctrl+V or /clip: paste | Ctrl+N: newline | Ctrl+W/U/K: delete word/to-start/to-end\n"
    "Ctrl+Up/Down: buffer start/end | Enter or Ctrl+D: submit";
inline const std::string help_multiline_edit =
    "Ctrl+V or /clip: paste | Ctrl+N: newline | Ctrl+W/U/K: delete word/to-start/to-end\n"
    "Ctrl+Up/Down: buffer start/end | Ctrl+A: cancel | Ctrl+D: submit";
inline const std::string help_multiline_input_autoreturn =
    "Ctrl+V or /clip: paste | Ctrl+N: newline | Ctrl+W/U/K: delete word/to-start/to-end\n"
    "Ctrl+Up/Down: buffer start/end | Enter or Ctrl+D: submit (auto-submits on match)";

// Called on the prompt's thread when a signal has come in while the prompt
// waits, so the host can run its own handlers; true ends the prompt, which
// then returns the empty result with the terminal restored.
using SignalCheck = std::function<bool()>;

// Makes a running prompt call its SignalCheck soon. Safe from any thread
// and from a signal handler.
void request_signal_check();

std::string multiline_input(const std::string& prompt, int timeout_ms);
std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms);
std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms);

std::string multiline_input(const std::string& prompt, int timeout_ms,
                            const SignalCheck& on_signal);
std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms,
                                          const SignalCheck& on_signal);
std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms,
                                       const SignalCheck& on_signal);

}  // namespace input
