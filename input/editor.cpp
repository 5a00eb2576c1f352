// The editor loop: one prompt, from raw mode to its outcome.
#include "input/editor.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "input/input.h"
#include "input/keys.h"
#include "input/terminal.h"
#include "input/undo.h"

namespace input {

namespace {

// How often a submit looks whether the paste it waits for has landed.
constexpr int submit_poll_ms = 10;
// Narrower terminals are laid out as this many columns.
constexpr int min_width = 10;

// Keeps the first screenful while the cursor is in it; further down the
// window ends with the cursor's row.
void cut_to_window(render::Frame& frame, std::size_t height) {
    std::size_t rows = frame.rows.size();
    if (rows <= height) {
        return;
    }
    std::size_t first = frame.cursor_row + 1 > height ? frame.cursor_row + 1 - height : 0;
    first = std::min(first, rows - height);
    frame.rows.erase(frame.rows.begin() + static_cast<std::ptrdiff_t>(first + height),
                     frame.rows.end());
    frame.rows.erase(frame.rows.begin(), frame.rows.begin() + static_cast<std::ptrdiff_t>(first));
    frame.cursor_row -= first;
}

// Only keys that insert text can be applied without drawing the frame they
// replace: they never make the text shorter, so skipping frames between them
// cannot change how far the drawing reached down the screen.
bool inserts_only(const KeyEvent& key, bool enter_inserts_newline) {
    switch (key.kind) {
        case KeyKind::Text:
        case KeyKind::CtrlN:
        case KeyKind::AltEnter:
        case KeyKind::Paste:
            return true;
        case KeyKind::Enter:
            return enter_inserts_newline;
        default:
            return false;
    }
}

// How a key's change is grouped in the undo history.
EditKind edit_kind(KeyKind kind) {
    switch (kind) {
        case KeyKind::Text:
        case KeyKind::Enter:
        case KeyKind::CtrlN:
        case KeyKind::AltEnter:
            return EditKind::Typing;
        case KeyKind::Backspace: return EditKind::Backspace;
        case KeyKind::Delete: return EditKind::Delete;
        case KeyKind::CtrlV:
        case KeyKind::CtrlShiftV:
            return EditKind::Placeholder;
        default: return EditKind::Other;
    }
}

// How a wait for a key ended.
enum class Woke { Key, Redraw, HostEnded };

// Option lookup that hashes the text only when its size can match.
class OptionMatcher {
public:
    explicit OptionMatcher(const std::unordered_set<std::string>& options) : options_(options) {
        for (const std::string& option : options) {
            sizes_.insert(option.size());
        }
    }
    bool matches(const std::string& text) const {
        return sizes_.count(text.size()) != 0 && options_.count(text) != 0;
    }

private:
    const std::unordered_set<std::string>& options_;
    std::unordered_set<std::size_t> sizes_;
};

class Editor {
public:
    Editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
           const std::unordered_set<std::string>& options, bool enter_newline, int timeout_ms,
           Terminal& terminal, const ClipboardFetch& fetch, const SignalCheck& on_signal)
        : prompt_(prompt),
          buffer_(std::move(buffer)),
          mode_(mode),
          matcher_(options),
          enter_inserts_newline_(mode == EditorMode::Edit && enter_newline),
          timeout_ms_(timeout_ms),
          terminal_(terminal),
          fetch_(fetch),
          on_signal_(on_signal) {
        buffer_.record_into(&history_);
    }

    EditOutcome run();

private:
    void paste_step();
    void draw();
    void draw_skipped_frame();
    bool idle_timeout_expired() const;
    Woke wait_for_key();
    // Reacts to the signals that ended a wait; nullopt: wait on.
    std::optional<Woke> react(const SignalEvents& events);
    // Applies one key; returns an outcome when the key ends the prompt.
    std::optional<EditOutcome> apply(const KeyEvent& key);
    std::optional<EditOutcome> apply_change(const KeyEvent& key);
    EditOutcome submit();
    EditOutcome finish(EditEnd end);

    const std::string& prompt_;
    EditBuffer buffer_;
    EditorMode mode_;
    OptionMatcher matcher_;
    bool enter_inserts_newline_;
    int timeout_ms_;
    Terminal& terminal_;
    const ClipboardFetch& fetch_;
    const SignalCheck& on_signal_;

    UndoHistory history_;
    PendingPaste pending_;
    render::RenderState render_;
    Clock::time_point last_activity_;
    int drawn_width_ = 0;  // the terminal's width at the last drawing; 0: none yet
    bool frame_skipped_ = false;
};

EditOutcome Editor::run() {
    init_locale_once();
    const RawMode raw(terminal_);
    last_activity_ = terminal_.now();
    for (;;) {
        paste_step();
        // During a burst of input (a terminal paste, fast typing) the next key
        // replaces this frame at once, so it is not drawn.
        const bool burst = terminal_.input_pending();
        if (burst) {
            frame_skipped_ = true;
        } else {
            draw();
        }
        if (mode_ == EditorMode::AutoReturn && matcher_.matches(buffer_.text())) {
            return submit();
        }
        if (!burst) {
            if (idle_timeout_expired()) {
                return finish(EditEnd::TimedOut);
            }
            const Woke woke = wait_for_key();
            if (woke == Woke::HostEnded) {
                return finish(EditEnd::Signalled);
            }
            if (woke == Woke::Redraw) {
                if (idle_timeout_expired()) {
                    return finish(EditEnd::TimedOut);
                }
                continue;
            }
        }
        const KeyEvent key = read_key(terminal_);
        last_activity_ = terminal_.now();
        if (!inserts_only(key, enter_inserts_newline_)) {
            draw_skipped_frame();
        }
        if (auto outcome = apply(key)) {
            return *outcome;
        }
    }
}

// A finished fetch is spliced in; an applied paste counts as activity.
void Editor::paste_step() {
    // Applying a paste may shorten the text: draw the frame it replaces.
    if (!pending_.ready()) return;
    draw_skipped_frame();
    history_.begin(EditKind::Landing, buffer_.cursor(), terminal_.now());
    const bool landed = land_paste(pending_, buffer_);
    history_.end(buffer_.cursor());
    if (landed) {
        last_activity_ = terminal_.now();
    }
}

void Editor::draw() {
    TerminalSize size = terminal_.size();
    render::Frame frame =
        compose_frame(prompt_, buffer_, std::max(size.width, min_width), size.height);
    // A new width rewraps what is on the screen: redraw from its top.
    if (drawn_width_ != 0 && size.width != drawn_width_) {
        render::redraw_resized(render_, frame, size.width, terminal_);
    } else {
        render::redraw(render_, frame, terminal_);
    }
    drawn_width_ = size.width;
    frame_skipped_ = false;
}

// A skipped frame is drawn before anything that may shorten the text or end
// the prompt, so the drawing reaches as far down the screen as it would
// have, had every frame been drawn.
void Editor::draw_skipped_frame() {
    if (frame_skipped_) {
        draw();
    }
}

bool Editor::idle_timeout_expired() const {
    return input::idle_timeout_expired(timeout_ms_, last_activity_, terminal_.now(),
                                       pending_.active());
}

Woke Editor::wait_for_key() {
    const bool fetching = pending_.active();
    const Clock::time_point deadline =
        terminal_.now() +
        std::chrono::milliseconds(poll_timeout_ms(timeout_ms_, last_activity_, terminal_.now(),
                                                  fetching));
    // A signal or a hang-up ends a wait early: what follows lasts only
    // what remains.
    const auto left_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - terminal_.now());
        return static_cast<int>(std::max<long long>(left.count(), 0));
    };
    for (;;) {
        switch (terminal_.wait(left_ms())) {
            case WaitResult::Ready:
                return Woke::Key;
            case WaitResult::Timeout:
                return Woke::Redraw;
            case WaitResult::HangUp:
                // A hung-up terminal ends every wait at once: never spin on it.
                if (!fetching && timeout_ms_ <= 0) {
                    throw std::runtime_error("read: terminal hung up");
                }
                terminal_.sleep_for(left_ms());
                return Woke::Redraw;
            case WaitResult::Event:
                if (auto woke = react(terminal_.take_events())) {
                    return *woke;
                }
                break;
        }
    }
}

std::optional<Woke> Editor::react(const SignalEvents& events) {
    if (events.host && on_signal_ && on_signal_()) {
        return Woke::HostEnded;
    }
    if (events.stop) {
        // The host's shell gets the screen below the frame, and the frame
        // is drawn afresh where the shell leaves the cursor.
        draw_skipped_frame();
        render::finish_display(render_, terminal_);
        terminal_.suspend();
    } else if (events.continued) {
        terminal_.resume();
        render_ = render::RenderState{};
    }
    if (events.stop || events.continued) {
        last_activity_ = terminal_.now();
        return Woke::Redraw;
    }
    if (events.resized) {
        return Woke::Redraw;
    }
    return std::nullopt;
}

EditOutcome Editor::finish(EditEnd end) {
    draw_skipped_frame();
    render::finish_display(render_, terminal_);
    if (end == EditEnd::Submitted) {
        return {end, buffer_.text()};
    }
    return {end, {}};
}

// The text is handed over with a loading paste in place, never with its
// placeholder.
EditOutcome Editor::submit() {
    if (pending_.active()) {
        while (!pending_.ready()) {
            terminal_.sleep_for(submit_poll_ms);
        }
        draw_skipped_frame();
        land_paste(pending_, buffer_);
        draw();
    }
    return finish(EditEnd::Submitted);
}

// Every key is one change for the undo history, even one that changes
// nothing: a cursor step ends the run of typing before it.
std::optional<EditOutcome> Editor::apply(const KeyEvent& key) {
    const std::string_view typed = key.kind == KeyKind::Text ? std::string_view(key.text) : "\n";
    history_.begin(edit_kind(key.kind), buffer_.cursor(), terminal_.now(), typed);
    std::optional<EditOutcome> outcome = apply_change(key);
    history_.end(buffer_.cursor());
    return outcome;
}

std::optional<EditOutcome> Editor::apply_change(const KeyEvent& key) {
    EditBuffer& b = buffer_;
    const std::string& text = b.text();
    const Blocks& blocks = b.blocks();
    switch (key.kind) {
        case KeyKind::Text:
            if (!key.text.empty()) {
                insert_at_cursor(b, key.text);
            }
            check_clip_command(pending_, b, fetch_);
            break;
        case KeyKind::Enter:
            if (!enter_inserts_newline_) {
                return submit();
            }
            insert_at_cursor(b, "\n");
            break;
        case KeyKind::CtrlD:
            return submit();
        case KeyKind::CtrlC:
            return finish(EditEnd::Interrupted);
        case KeyKind::CtrlA:
            if (mode_ == EditorMode::Edit) {
                return finish(EditEnd::Aborted);
            }
            b.set_cursor(line_start(text, blocks, b.cursor()));
            break;
        case KeyKind::CtrlN:
        case KeyKind::AltEnter:
            insert_at_cursor(b, "\n");
            break;
        case KeyKind::CtrlV:
        case KeyKind::CtrlShiftV:
            start_paste_at_cursor(pending_, b, fetch_);
            break;
        case KeyKind::Backspace: delete_back(b); break;
        case KeyKind::Delete: delete_forward(b); break;
        case KeyKind::DeleteWordBack: delete_word_back(b); break;
        case KeyKind::CtrlDelete: delete_word_forward(b); break;
        case KeyKind::CtrlU: delete_to_line_start(b); break;
        case KeyKind::CtrlK: delete_to_line_end(b); break;
        case KeyKind::Left: b.set_cursor(move_left(text, blocks, b.cursor())); break;
        case KeyKind::Right: b.set_cursor(move_right(text, blocks, b.cursor())); break;
        case KeyKind::CtrlLeft: move_word_left(b); break;
        case KeyKind::CtrlRight: move_word_right(b); break;
        case KeyKind::CtrlUp: b.set_cursor(0); break;
        case KeyKind::CtrlDown: b.set_cursor(text.size()); break;
        case KeyKind::Up: move_line_up(b); break;
        case KeyKind::Down: move_line_down(b); break;
        case KeyKind::Home: b.set_cursor(line_start(text, blocks, b.cursor())); break;
        case KeyKind::End:
        case KeyKind::CtrlE: b.set_cursor(line_end(text, blocks, b.cursor())); break;
        case KeyKind::Paste:
            // Pasted bytes are text: no submit, no command, one change.
            paste_over(b, {b.cursor(), b.cursor()}, key.text);
            break;
        // A loading paste is settled first: its place is no one's to undo yet.
        case KeyKind::Undo:
            if (!pending_.active()) b.undo();
            break;
        case KeyKind::Redo:
            if (!pending_.active()) b.redo();
            break;
        case KeyKind::OpenBlock: open_block(b); break;
        case KeyKind::CtrlZ: terminal_.stop_job(); break;
        case KeyKind::Unrecognised: break;
    }
    return std::nullopt;
}

}  // namespace

render::Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, int width,
                            int height) {
    Display display = build_display(buffer);
    render::Frame frame = render::layout_frame(prompt, display.text, display.cursor, width);
    cut_to_window(frame, static_cast<std::size_t>(height));
    return frame;
}

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms, const SignalCheck& on_signal) {
    TtyTerminal terminal;
    const ClipboardFetch fetch = fetch_clipboard_text;
    return run_editor(prompt, std::move(buffer), mode, options, enter_newline, timeout_ms,
                      terminal, fetch, on_signal);
}

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms, Terminal& terminal, const ClipboardFetch& fetch,
                       const SignalCheck& on_signal) {
    Editor editor(prompt, std::move(buffer), mode, options, enter_newline, timeout_ms, terminal,
                  fetch, on_signal);
    return editor.run();
}

}  // namespace input
