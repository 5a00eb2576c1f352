// The editor loop. It owns the waits, the idle timer and the drawing; what
// each event means is the core's. A byte becomes a key in the decoder, a
// key becomes an edit in the core, and an edit becomes a frame here.
#include "input/editor.h"

#include "clipboard/clipboard.h"

#include <algorithm>
#include <optional>

#include "input/outbox.h"
#include "input/terminal.h"

namespace input {

namespace {

// How long a notice stands in place of a paste that brought no text.
constexpr std::chrono::milliseconds notice_time{2000};

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

class Editor {
public:
    Editor(const std::string& prompt, EditBuffer buffer, const PromptOptions& options,
           Terminal& terminal, const ClipboardFetch& fetch)
        : prompt_(prompt),
          options_(options),
          core_(std::move(buffer), options_),
          layout_(prompt),
          terminal_(terminal),
          fetch_(fetch) {}

    EditOutcome run();

private:
    std::optional<EditEnd> step_or_hang_up();
    std::optional<EditEnd> step();
    std::optional<EditEnd> on_wait(WaitResult result);
    void read_input();
    std::optional<EditEnd> apply(const Reaction& reaction);
    std::optional<EditEnd> land_fetch();
    std::optional<EditEnd> react(const SignalEvents& events);
    std::optional<Clock::time_point> idle_deadline() const;
    std::optional<Clock::time_point> notice_deadline() const;
    void draw();
    void drawn(int width);
    void catch_up();
    bool output_due();
    void write_out(const Outgoing& out);
    void await_replies();
    EditOutcome finish(EditEnd end);

    const std::string& prompt_;
    // The caller's, completed with what the terminal says at the start.
    PromptOptions options_;
    EditorCore core_;
    // Kept across frames, so that a key lays out only what it changed.
    render::IncrementalLayout layout_;
    Terminal& terminal_;
    const ClipboardFetch& fetch_;
    // Closed after raw mode has ended: callers it turns away write to a
    // terminal in its usual mode.
    OutputDesk desk_;

    KeyDecoder decoder_;
    std::future<FetchedClip> fetching_;
    // Bytes the terminal had ready at its last count; inside a paste, whose
    // reads take all there is, only whether there were any.
    std::size_t available_ = 0;
    std::string for_next_;  // bytes of keys typed for whoever reads after this prompt
    render::RenderState render_;
    Clock::time_point last_activity_;
    Clock::time_point notice_since_;
    int drawn_width_ = 0;  // the terminal's width at the last drawing; 0: none yet
    bool behind_ = true;   // the screen does not show the core's frame yet
    bool asked_ = false;   // the terminal has been asked about its keyboard
};

EditOutcome Editor::run() {
    init_locale_once();
    const RawMode raw(terminal_);
    desk_.open(terminal_.draws_on_stdout(), [this](const Outgoing& out) { write_out(out); });
    options_.erase_is_ctrl_h = terminal_.erase_is_ctrl_h();
    last_activity_ = terminal_.now();
    std::optional<EditEnd> end;
    if (core_.matches()) end = EditEnd::Submitted;
    while (!end) end = step_or_hang_up();
    return finish(*end);
}

// A hang-up, whether the wait reports it or a write or a read finds it
// first, ends the prompt as its wait would have: nothing more can come.
std::optional<EditEnd> Editor::step_or_hang_up() {
    try {
        return step();
    } catch (const TerminalHungUp&) {
        if (options_.timeout_ms > 0) return EditEnd::TimedOut;
        throw;
    }
}

// One round: the keys the decoder has completed, a landed fetch, then the
// input there is, or, when there is none, the frame and one wait.
std::optional<EditEnd> Editor::step() {
    const std::optional<Clock::time_point> replies = terminal_.replies_due();
    decoder_.expect_replies(replies && terminal_.now() < *replies);
    while (std::optional<KeyEvent> key = decoder_.next(terminal_.now())) {
        if (is_reply(key->kind)) {
            terminal_.take_reply(key->kind);
            continue;
        }
        if (key->kind == KeyKind::Release) continue;
        // Only keys that add text may leave the frame before them undrawn.
        if (!core_.inserts_only(*key)) catch_up();
        // A paste's text goes into the buffer whole; a key kept for what
        // comes next is one the core left as it was.
        const Reaction reaction = core_.on_key(std::move(*key), terminal_.now());
        if (reaction.keep_for_next) for_next_ += decoder_.raw(*key);
        if (auto end = apply(reaction)) return end;
    }
    if (fetching_.valid() &&
        fetching_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (auto end = land_fetch()) return end;
    }
    // Dropping the notice shortens the text shown.
    if (const auto until = notice_deadline(); until && terminal_.now() >= *until) {
        catch_up();
        apply(core_.drop_notice());
    }
    // Other threads' output goes out between frames, also during a burst.
    if (output_due()) desk_.deliver();
    if (available_ > 0) {
        // During a burst of input (a paste, fast typing) the next key
        // replaces this frame at once, so it is not drawn.
        read_input();
        return std::nullopt;
    }
    // A look that does not wait, events first: a flood of input never
    // holds a signal up.
    const WaitResult look = terminal_.wait(terminal_.now());
    if (look != WaitResult::Timeout) return on_wait(look);
    catch_up();
    const std::optional<Clock::time_point> idle = idle_deadline();
    if (idle && terminal_.now() >= *idle) return EditEnd::TimedOut;
    // The terminal may have taken what it had meanwhile: that output goes first.
    if (output_due()) return std::nullopt;
    const auto until = earliest(earliest(decoder_.deadline(), idle), notice_deadline());
    return on_wait(terminal_.wait(until));
}

// While the terminal is slow to take what it has, other threads' output
// waits in its queue, which bounds it, and its callers with it.
bool Editor::output_due() {
    return desk_.waiting() && !terminal_.output_waiting();
}

std::optional<EditEnd> Editor::on_wait(WaitResult result) {
    switch (result) {
        case WaitResult::Ready:
            // Inside a paste the read takes what there is: counting it first
            // would cost a call for every read of a long paste.
            available_ = decoder_.in_paste() ? 1 : std::max<std::size_t>(terminal_.available(), 1);
            read_input();
            return std::nullopt;
        case WaitResult::Timeout: return std::nullopt;
        case WaitResult::HangUp: throw TerminalHungUp();
        case WaitResult::Event: return react(terminal_.take_events());
    }
    return std::nullopt;
}

// Outside a paste one byte at a time: what follows the key may be typed
// for another reader. Some byte is there to read: the read never waits.
void Editor::read_input() {
    const std::string bytes = terminal_.read(decoder_.read_limit());
    available_ -= std::min(bytes.size(), available_);
    decoder_.push(bytes, terminal_.now());
}

std::optional<EditEnd> Editor::apply(const Reaction& reaction) {
    if (reaction.activity) last_activity_ = terminal_.now();
    if (reaction.changed) behind_ = true;
    if (reaction.notice) notice_since_ = terminal_.now();
    if (reaction.start_fetch) fetching_ = fetch_();
    if (reaction.stop_job) terminal_.stop_job();
    return reaction.end;
}

// Landing may shorten the text: the frame before it is drawn first.
std::optional<EditEnd> Editor::land_fetch() {
    FetchedClip clip;
    try {
        clip = fetching_.get();
    } catch (...) {
        // A tool that could not run brings no text, as one that found none.
    }
    catch_up();
    return apply(core_.on_fetch(clip, terminal_.now()));
}

std::optional<EditEnd> Editor::react(const SignalEvents& events) {
    if (events.host && options_.on_signal && options_.on_signal()) {
        return EditEnd::Signalled;
    }
    if (events.continued) {
        // Stopped and continued from outside: the shell may have drawn.
        terminal_.resume();
        render_ = render::RenderState{};
        behind_ = true;
    }
    if (events.stop) {
        // The host's shell gets the screen below the frame, and the frame
        // is drawn afresh where the shell leaves the cursor.
        catch_up();
        render::finish_display(render_, terminal_);
        terminal_.suspend();
        behind_ = true;
    }
    if (events.resized) behind_ = true;
    return std::nullopt;
}

// The idle timer runs while nothing holds it: a fetch or a paste still
// arriving ends the prompt only when it lands.
std::optional<Clock::time_point> Editor::idle_deadline() const {
    if (options_.timeout_ms <= 0 || core_.fetching() || decoder_.in_paste()) return std::nullopt;
    return last_activity_ + std::chrono::milliseconds(options_.timeout_ms);
}

// Its time is not activity: the idle timer runs on beneath it.
std::optional<Clock::time_point> Editor::notice_deadline() const {
    if (!core_.showing_notice()) return std::nullopt;
    return notice_since_ + notice_time;
}

void Editor::draw() {
    const TerminalSize size = terminal_.size();
    const render::Frame frame = core_.frame(layout_, prompt_, size.width, size.height);
    // A new width rewraps what is on the screen: redraw from its top.
    if (drawn_width_ != 0 && size.width != drawn_width_) {
        render::redraw_resized(render_, frame, size.width, terminal_);
    } else {
        render::redraw(render_, frame, terminal_);
    }
    drawn(size.width);
}

// The screen shows the core's frame, drawn at `width`.
void Editor::drawn(int width) {
    drawn_width_ = width;
    behind_ = false;
    // Asked once the first frame is out, so the question costs it nothing.
    if (!asked_) {
        asked_ = true;
        terminal_.ask_keyboard();
    }
}

// The terminal's answers to the keyboard query are read here, not by the
// shell or the next input(): until they are in, or their time is up. Keys
// typed ahead are the next reader's, and the answers queue behind them: no
// wait then. A key typed during the wait ends it, kept for the next prompt.
void Editor::await_replies() {
    if (!decoder_.deadline() && terminal_.available() > 0) return;
    for (;;) {
        while (const std::optional<KeyEvent> key = decoder_.next(terminal_.now())) {
            if (key->kind == KeyKind::Release) continue;
            if (!is_reply(key->kind)) {
                for_next_ += decoder_.raw(*key);
                return;
            }
            terminal_.take_reply(key->kind);
        }
        const std::optional<Clock::time_point> due = terminal_.replies_due();
        decoder_.expect_replies(due && terminal_.now() < *due);
        const std::optional<Clock::time_point> partial = decoder_.deadline();
        // A reply begun is read to its end, however late.
        if (!due || (!partial && terminal_.now() >= *due)) return;
        const WaitResult result = terminal_.wait(earliest(due, partial));
        if (result == WaitResult::Ready) {
            decoder_.push(terminal_.read(decoder_.read_limit()), terminal_.now());
        } else if (result != WaitResult::Timeout) {
            return;  // a hang-up or a signal: the end is not held up for replies
        }
    }
}

// Lines go where the drawing began and the frame is drawn afresh below them
// (a frame left undrawn included); other bytes go out between two frames.
void Editor::write_out(const Outgoing& out) {
    if (!out.lines) {
        terminal_.write_frame(out.bytes);
        return;
    }
    const TerminalSize size = terminal_.size();
    const render::Frame frame = core_.frame(layout_, prompt_, size.width, size.height);
    const bool rewrapped = drawn_width_ != 0 && size.width != drawn_width_;
    const std::size_t up = rewrapped ? render::rewrapped_cursor_row(render_, size.width)
                                     : render_.last_cursor_row;
    render::redraw_below(render_, out.bytes, frame, up, terminal_);
    drawn(size.width);
}

// The one rule for skipped frames: a frame left undrawn is drawn before
// anything that may shorten the text or end the prompt, so the drawing
// reaches as far down the screen as it would have, had every frame been drawn.
void Editor::catch_up() {
    if (behind_) draw();
}

// An interrupt drops what was typed ahead, as the terminal driver does;
// otherwise bytes read and not used go to the next prompt.
EditOutcome Editor::finish(EditEnd end) {
    terminal_.leave();
    // The screen left behind shows the text, not a passing notice.
    apply(core_.drop_notice());
    // Output handed over before the end comes above the last drawing.
    desk_.last_delivery();
    catch_up();
    render::finish_display(render_, terminal_);
    await_replies();
    if (end == EditEnd::Interrupted || end == EditEnd::Signalled) {
        terminal_.discard_input();
    } else {
        terminal_.keep_unread(for_next_ + decoder_.take_unread());
    }
    if (end == EditEnd::Submitted) {
        HistoryEntry entry = core_.take_entry();
        return {end, std::move(entry.text), std::move(entry.blocks)};
    }
    return {end, {}, {}};
}

}  // namespace

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, const PromptOptions& options) {
    TtyTerminal terminal;
    // A fetch still running when the prompt ends is stopped: its text has
    // nowhere to go.
    const clipboard::StopSource fetches;
    const ClipboardFetch fetch = [&fetches] { return fetch_clipboard_text(fetches.token()); };
    return run_editor(prompt, std::move(buffer), options, terminal, fetch);
}

EditOutcome run_editor(const std::string& prompt, EditBuffer buffer, const PromptOptions& options,
                       Terminal& terminal, const ClipboardFetch& fetch) {
    Editor editor(prompt, std::move(buffer), options, terminal, fetch);
    return editor.run();
}

}  // namespace input
