// The prompt editor's public face: three prompt operations and their constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Writes `text` as whole lines above the running prompt, which is drawn
// again below them at once; with no prompt, or one not drawn on fd 1, writes
// it to fd 1, a final line feed added when it has none. Returns once it was
// written. Any thread; throws std::runtime_error "write: ..." when fd 1 fails.
void print_above(std::string_view text);
// Writes bytes that do not move the cursor (a clipboard sequence, say) to the
// running prompt's terminal between two of its frames, and returns once they
// were written. NoPrompt: none runs, nothing was written, and the caller
// writes them itself. TimedOut: the deadline passed first; they may still
// go out, once.
enum class PassResult { Written, NoPrompt, TimedOut };
PassResult write_between_frames(
    std::string_view bytes,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// The history file could not be opened, read or written.
class HistoryError : public std::runtime_error {
public:
    HistoryError(int error, const std::string& path);
    int error() const { return error_; }  // the errno value
    const std::string& path() const { return path_; }

private:
    int error_;
    std::string path_;
};

// Earlier entries for the prompts: Up and Down walk them, Ctrl+R searches
// them, and a prompt's submitted text is appended. With a path they live in
// that file, shared with other processes; without, in memory. Safe to use
// from several threads.
class History {
public:
    // Throws HistoryError when the file cannot be opened or read, and
    // std::invalid_argument for max_entries below 1.
    explicit History(std::optional<std::string> path = std::nullopt,
                     std::size_t max_entries = 1000);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // An empty text, or one equal to the newest entry, is not added.
    // Throws HistoryError when the file cannot be written.
    void append(const std::string& text);
    // Oldest first, with what other processes appended.
    std::vector<std::string> entries();
    std::size_t size();

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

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

// With a history (may be null): its entries to recall, and the submitted
// text appended to it.
std::string multiline_input(const std::string& prompt, int timeout_ms,
                            const SignalCheck& on_signal, History* history);
std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms,
                                          const SignalCheck& on_signal, History* history);
std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms,
                                       const SignalCheck& on_signal, History* history);

}  // namespace input
