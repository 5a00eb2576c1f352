// The three prompt operations: set up the editor, run it, map its outcome.
#include <csignal>

#include "input/editor.h"
#include "input/input.h"
#include "render/render.h"

namespace input {

namespace {

constexpr std::size_t initial_capacity = 256;

EditBuffer empty_buffer() {
    std::string text;
    text.reserve(initial_capacity);
    return EditBuffer(std::move(text), 0);
}

// The outcome as an optional text: the sentinel on timeout or abort,
// nothing after Ctrl+C (which is re-raised as SIGINT once the terminal is
// restored) or when the host's signal check ended the prompt.
std::optional<std::string> outcome_text(EditOutcome outcome) {
    switch (outcome.end) {
        case EditEnd::TimedOut:
            return timeout_sentinel;
        case EditEnd::Aborted:
            return aborted_sentinel;
        case EditEnd::Interrupted:
            static_cast<void>(std::raise(SIGINT));  // fails only for an invalid signal number
            return std::nullopt;
        case EditEnd::Signalled:
            return std::nullopt;
        case EditEnd::Submitted:
            break;
    }
    return std::move(outcome.text);
}

}  // namespace

std::string multiline_input(const std::string& prompt, int timeout_ms) {
    return multiline_input(prompt, timeout_ms, {});
}

std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms) {
    return multiline_edit(prompt, initial, enter_newline, timeout_ms, {});
}

std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms) {
    return multiline_input_autoreturn(prompt, options, timeout_ms, {});
}

std::string multiline_input(const std::string& prompt, int timeout_ms,
                            const SignalCheck& on_signal) {
    const PromptOptions options{EditorMode::Input, {}, false, timeout_ms, on_signal};
    return outcome_text(run_editor(prompt, empty_buffer(), options)).value_or(std::string());
}

std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms,
                                          const SignalCheck& on_signal) {
    std::string text = render::repair_utf8(initial);
    const std::size_t end = text.size();
    const PromptOptions options{EditorMode::Edit, {}, enter_newline, timeout_ms, on_signal};
    return outcome_text(run_editor(prompt, EditBuffer(std::move(text), end), options));
}

std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms,
                                       const SignalCheck& on_signal) {
    const PromptOptions prompt_options{EditorMode::AutoReturn,
                                       {options.begin(), options.end()},
                                       false,
                                       timeout_ms,
                                       on_signal};
    return outcome_text(run_editor(prompt, empty_buffer(), prompt_options))
        .value_or(std::string());
}

}  // namespace input
