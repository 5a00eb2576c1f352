// The three prompt operations: set up the editor, run it, map its outcome.
#include <csignal>

#include "input/editor.h"
#include "input/history_file.h"
#include "input/input.h"
#include "render/render.h"

namespace input {

namespace {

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

// Runs one prompt: a history's entries are read in at its start, and its
// submitted text goes into the history.
std::optional<std::string> run_prompt(const std::string& prompt, EditBuffer buffer,
                                      PromptOptions options, History* history) {
    if (history) {
        options.history = std::make_shared<const HistoryView>(history->state().snapshot());
    }
    EditOutcome outcome = run_editor(prompt, std::move(buffer), options);
    if (history && outcome.end == EditEnd::Submitted) {
        history->state().add_quietly({outcome.text, std::move(outcome.blocks)});
    }
    return outcome_text(std::move(outcome));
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
    return multiline_input(prompt, timeout_ms, on_signal, nullptr);
}

std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms,
                                          const SignalCheck& on_signal) {
    return multiline_edit(prompt, initial, enter_newline, timeout_ms, on_signal, nullptr);
}

std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms,
                                       const SignalCheck& on_signal) {
    return multiline_input_autoreturn(prompt, options, timeout_ms, on_signal, nullptr);
}

std::string multiline_input(const std::string& prompt, int timeout_ms,
                            const SignalCheck& on_signal, History* history) {
    const PromptOptions options{EditorMode::Input, {}, false, timeout_ms, on_signal};
    return run_prompt(prompt, EditBuffer(), options, history).value_or(std::string());
}

std::optional<std::string> multiline_edit(const std::string& prompt, const std::string& initial,
                                          bool enter_newline, int timeout_ms,
                                          const SignalCheck& on_signal, History* history) {
    // Valid text, as it nearly always is, goes into the buffer without a
    // repaired copy on the way.
    const bool valid = render::is_well_formed_utf8(initial);
    const std::string repaired = valid ? std::string() : render::repair_utf8(initial);
    const std::string_view text = valid ? std::string_view(initial) : repaired;
    const PromptOptions options{EditorMode::Edit, {}, enter_newline, timeout_ms, on_signal};
    return run_prompt(prompt, EditBuffer(text, text.size()), options, history);
}

std::string multiline_input_autoreturn(const std::string& prompt,
                                       const std::vector<std::string>& options, int timeout_ms,
                                       const SignalCheck& on_signal, History* history) {
    const PromptOptions prompt_options{EditorMode::AutoReturn,
                                       {options.begin(), options.end()},
                                       false,
                                       timeout_ms,
                                       on_signal};
    return run_prompt(prompt, EditBuffer(), prompt_options, history).value_or(std::string());
}

}  // namespace input
