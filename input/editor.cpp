// The editor loop: one prompt, from raw mode to its outcome.
#include "input/editor.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "input/input.h"
#include "input/keys.h"
#include "input/terminal.h"

namespace input {

namespace {

constexpr std::string_view paste_placeholder = "[...]";
constexpr std::string_view clip_command = "/clip";

// Keeps the first screenful while the cursor is in it; further down the
// window ends with the cursor's row.
void cut_to_window(Frame& frame, std::size_t height) {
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
            return true;
        case KeyKind::Enter:
            return enter_inserts_newline;
        default:
            return false;
    }
}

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
           const std::unordered_set<std::string>& options, bool enter_newline, int timeout_ms)
        : prompt_(prompt),
          buffer_(std::move(buffer)),
          mode_(mode),
          matcher_(options),
          enter_inserts_newline_(mode == EditorMode::Edit && enter_newline),
          timeout_ms_(timeout_ms) {}

    EditOutcome run();

private:
    void draw();
    EditOutcome finish(EditOutcome outcome);
    EditOutcome submit() { return finish({buffer_.text, false, false}); }
    // Applies one key; returns an outcome when the key ends the prompt.
    std::optional<EditOutcome> apply(const KeyEvent& key);
    void start_paste_at_cursor();
    void check_clip_command();
    // Waits for a key; false when the wait ended without one.
    bool wait_for_key();

    const std::string& prompt_;
    EditBuffer buffer_;
    EditorMode mode_;
    OptionMatcher matcher_;
    bool enter_inserts_newline_;
    int timeout_ms_;

    // Declared in destruction order: the worker is joined before the
    // terminal leaves raw mode.
    RawModeGuard guard_;
    Blocks blocks_;
    PendingPaste pending_;
    RenderState render_;
    Clock::time_point last_activity_;
    bool frame_skipped_ = false;
};

void Editor::draw() {
    TerminalSize size = terminal_size();
    Frame frame = compose_frame(prompt_, buffer_, blocks_, size.width, size.height);
    redraw(render_, frame);
    frame_skipped_ = false;
}

EditOutcome Editor::finish(EditOutcome outcome) {
    if (frame_skipped_) {
        draw();
    }
    finish_display(render_);
    return outcome;
}

void Editor::start_paste_at_cursor() {
    if (pending_.active) {
        return;
    }
    std::size_t at = buffer_.cursor;
    insert_at_cursor(buffer_, blocks_, paste_placeholder);
    start_clipboard_fetch(pending_, at, paste_placeholder.size());
}

void Editor::check_clip_command() {
    std::size_t n = clip_command.size();
    if (!pending_.active && buffer_.cursor >= n &&
        std::string_view(buffer_.text).substr(buffer_.cursor - n, n) == clip_command) {
        start_clipboard_fetch(pending_, buffer_.cursor - n, n);
    }
}

std::optional<EditOutcome> Editor::apply(const KeyEvent& key) {
    EditBuffer& b = buffer_;
    const std::string& text = b.text;
    switch (key.kind) {
        case KeyKind::Text:
            if (!key.text.empty()) {
                insert_at_cursor(b, blocks_, key.text);
            }
            check_clip_command();
            break;
        case KeyKind::Enter:
            if (!enter_inserts_newline_) {
                return submit();
            }
            insert_at_cursor(b, blocks_, "\n");
            break;
        case KeyKind::CtrlD:
            return submit();
        case KeyKind::CtrlC:
            return finish({std::nullopt, true, false});
        case KeyKind::CtrlA:
            if (mode_ == EditorMode::Edit) {
                return finish({aborted_sentinel, false, false});
            }
            b.cursor = line_start(text, blocks_, b.cursor);
            break;
        case KeyKind::CtrlN:
            insert_at_cursor(b, blocks_, "\n");
            break;
        case KeyKind::CtrlV:
        case KeyKind::CtrlShiftV:
            start_paste_at_cursor();
            break;
        case KeyKind::Backspace: delete_back(b, blocks_); break;
        case KeyKind::Delete: delete_forward(b, blocks_); break;
        case KeyKind::DeleteWordBack: delete_word_back(b, blocks_); break;
        case KeyKind::CtrlDelete: delete_word_forward(b, blocks_); break;
        case KeyKind::CtrlU: delete_to_line_start(b, blocks_); break;
        case KeyKind::CtrlK: delete_to_line_end(b, blocks_); break;
        case KeyKind::Left: b.cursor = move_left(text, blocks_, b.cursor); break;
        case KeyKind::Right: b.cursor = move_right(text, blocks_, b.cursor); break;
        case KeyKind::CtrlLeft: move_word_left(b, blocks_); break;
        case KeyKind::CtrlRight: move_word_right(b, blocks_); break;
        case KeyKind::CtrlUp: b.cursor = 0; break;
        case KeyKind::CtrlDown: b.cursor = text.size(); break;
        case KeyKind::Up: move_line_up(b, blocks_); break;
        case KeyKind::Down: move_line_down(b, blocks_); break;
        case KeyKind::Home: b.cursor = line_start(text, blocks_, b.cursor); break;
        case KeyKind::End:
        case KeyKind::CtrlE: b.cursor = line_end(text, blocks_, b.cursor); break;
        case KeyKind::Unrecognised: break;
    }
    return std::nullopt;
}

bool Editor::wait_for_key() {
    bool fetching = pending_.active;
    int t = poll_timeout_ms(timeout_ms_, last_activity_, Clock::now(), fetching);
    WaitResult result = wait_for_input(t);
    if (result == WaitResult::Ready) {
        return true;
    }
    if (result == WaitResult::HangUp) {
        // A hung-up terminal ends every wait at once: never spin on it.
        if (!fetching && timeout_ms_ <= 0) {
            throw std::runtime_error("read: terminal hung up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(t));
    }
    return false;
}

EditOutcome Editor::run() {
    init_locale_once();
    enter_raw_mode(guard_);
    last_activity_ = Clock::now();
    const EditOutcome timed_out{std::nullopt, false, true};
    for (;;) {
        // Applying a paste may shorten the text: draw the frame it replaces.
        if (frame_skipped_ && paste_ready(pending_)) {
            draw();
        }
        if (update_pending_paste(pending_, buffer_, blocks_)) {
            last_activity_ = Clock::now();
        }
        // During a burst of input (a terminal paste, fast typing) the next key
        // replaces this frame at once, so it is not drawn.
        bool key_waiting = input_pending();
        if (key_waiting) {
            frame_skipped_ = true;
        } else {
            draw();
        }
        if (mode_ == EditorMode::AutoReturn && matcher_.matches(buffer_.text)) {
            return submit();
        }
        if (!key_waiting) {
            if (idle_timeout_expired(timeout_ms_, last_activity_, Clock::now(), pending_.active)) {
                return finish(timed_out);
            }
            if (!wait_for_key()) {
                if (idle_timeout_expired(timeout_ms_, last_activity_, Clock::now(),
                                         pending_.active)) {
                    return finish(timed_out);
                }
                continue;
            }
        }
        KeyEvent key = read_key();
        last_activity_ = Clock::now();
        if (frame_skipped_ && !inserts_only(key, enter_inserts_newline_)) {
            draw();
        }
        if (auto outcome = apply(key)) {
            return *outcome;
        }
    }
}

}  // namespace

Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, const Blocks& blocks,
                    int width, int height) {
    Display display = build_display(buffer, blocks);
    Frame frame = layout_frame(prompt, display.text, display.cursor, width);
    cut_to_window(frame, static_cast<std::size_t>(height));
    return frame;
}

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, EditorMode mode,
                       const std::unordered_set<std::string>& options, bool enter_newline,
                       int timeout_ms) {
    Editor editor(prompt, std::move(buffer), mode, options, enter_newline, timeout_ms);
    return editor.run();
}

}  // namespace input
