// The editor core: the key table, and each event turned into an edit of the
// buffer and a reaction for the loop.
#include "input/core.h"

#include <algorithm>
#include <iterator>

#include "input/words.h"

namespace input {

namespace {

// Narrower terminals are laid out as this many columns.
constexpr int min_width = 10;

struct Entry {
    KeyKind key;
    Binding binding;
};

// The keys of every mode; edit mode changes two of them, and a terminal
// whose erase character is ^H one more (binding_for).
constexpr Entry key_table[] = {
    {KeyKind::Text, {Command::InsertText}},
    {KeyKind::Enter, {Command::Submit}},
    {KeyKind::CtrlD, {Command::Submit}},
    {KeyKind::CtrlC, {Command::Interrupt}},
    {KeyKind::CtrlN, {Command::InsertNewline}},
    {KeyKind::CtrlV, {Command::ClipboardPaste}},
    {KeyKind::CtrlShiftV, {Command::ClipboardPaste}},
    {KeyKind::Paste, {Command::TerminalPaste}},
    {KeyKind::PasteSoFar, {Command::PasteSoFar}},
    {KeyKind::Backspace, {Command::Edit, delete_back}},
    {KeyKind::Delete, {Command::Edit, delete_forward}},
    {KeyKind::DeleteWordBack, {Command::Edit, delete_word_back}},
    {KeyKind::CtrlDelete, {Command::Edit, delete_word_forward}},
    {KeyKind::CtrlU, {Command::Edit, delete_to_line_start}},
    {KeyKind::CtrlK, {Command::Edit, delete_to_line_end}},
    {KeyKind::Left, {Command::Edit, move_cursor_left}},
    {KeyKind::Right, {Command::Edit, move_cursor_right}},
    {KeyKind::CtrlLeft, {Command::Edit, move_word_left}},
    {KeyKind::CtrlRight, {Command::Edit, move_word_right}},
    {KeyKind::CtrlUp, {Command::Edit, move_to_text_start}},
    {KeyKind::CtrlDown, {Command::Edit, move_to_text_end}},
    {KeyKind::Up, {Command::LineUp}},
    {KeyKind::Down, {Command::LineDown}},
    {KeyKind::Home, {Command::Edit, move_to_line_start}},
    {KeyKind::CtrlA, {Command::Edit, move_to_line_start}},
    {KeyKind::End, {Command::Edit, move_to_line_end}},
    {KeyKind::CtrlE, {Command::Edit, move_to_line_end}},
    {KeyKind::AltEnter, {Command::InsertNewline}},
    {KeyKind::ShiftEnter, {Command::InsertNewline}},
    {KeyKind::CtrlEnter, {Command::InsertNewline}},
    {KeyKind::CtrlShiftEnter, {Command::InsertNewline}},
    {KeyKind::AltB, {Command::Edit, move_word_left}},
    {KeyKind::AltF, {Command::Edit, move_word_right}},
    {KeyKind::AltD, {Command::Edit, delete_word_forward}},
    {KeyKind::Undo, {Command::Undo}},
    {KeyKind::Redo, {Command::Redo}},
    {KeyKind::OpenBlock, {Command::Edit, open_block}},
    {KeyKind::CtrlZ, {Command::StopJob}},
    {KeyKind::CtrlR, {Command::Search}},
};

// How a key's change is grouped in the undo history.
EditKind edit_kind(const Binding& binding) {
    switch (binding.command) {
        case Command::InsertText:
        case Command::InsertNewline: return EditKind::Typing;
        case Command::ClipboardPaste: return EditKind::Placeholder;
        default: break;
    }
    if (binding.edit == delete_back) return EditKind::Backspace;
    if (binding.edit == delete_forward) return EditKind::Delete;
    return EditKind::Other;
}

}  // namespace

Binding binding_for(KeyKind key, const PromptOptions& options) {
    if (options.mode == EditorMode::Edit) {
        if (key == KeyKind::CtrlA) return {Command::Abort};
        if (key == KeyKind::Enter && options.enter_newline) return {Command::InsertNewline};
    }
    // 0x08 is what Backspace sends there; elsewhere it is Ctrl+H.
    if (key == KeyKind::CtrlH) {
        key = options.erase_is_ctrl_h ? KeyKind::Backspace : KeyKind::DeleteWordBack;
    }
    const auto* entry = std::find_if(std::begin(key_table), std::end(key_table),
                                     [key](const Entry& e) { return e.key == key; });
    return entry == std::end(key_table) ? Binding{} : entry->binding;
}

bool inserts_only(Command command) {
    return command == Command::InsertText || command == Command::InsertNewline ||
           command == Command::TerminalPaste || command == Command::PasteSoFar;
}

EditorCore::EditorCore(EditBuffer buffer, const PromptOptions& options)
    : buffer_(std::move(buffer)), options_(options) {
    for (const std::string& option : options_.options) option_sizes_.insert(option.size());
    buffer_.record_into(&history_);
}

bool EditorCore::inserts_only(const KeyEvent& key) const {
    const Command command = binding_for(key.kind, options_).command;
    return !notice_ && !search_ && input::inserts_only(command);
}

// The size first: only a text of an option's size is read as one run.
bool EditorCore::matches() const {
    return options_.mode == EditorMode::AutoReturn && option_sizes_.count(buffer_.size()) != 0 &&
           options_.options.count(std::string(buffer_.text())) != 0;
}

// The text is handed over with a loading paste in place, never with its
// placeholder: a submit during a fetch waits for it.
void EditorCore::submit(Reaction& reaction) {
    if (pending_.active) {
        submitting_ = true;
        // The loading label says that the prompt now waits for it.
        if (const std::optional<Range> place = buffer_.loading_range()) {
            const std::string bytes(
                buffer_.text().substr(place->start, place->end - place->start));
            buffer_.replace(*place, bytes, Cover{std::string(waiting_label), true});
        }
    } else {
        reaction.end = EditEnd::Submitted;
    }
}

Reaction EditorCore::on_key(const KeyEvent& key, Clock::time_point now) {
    return on_key(KeyEvent(key), now);
}

Reaction EditorCore::on_key(KeyEvent&& key, Clock::time_point now) {
    Binding binding = binding_for(key.kind, options_);
    Reaction reaction;
    if (submitting_) {
        // Only an interrupt still acts; other keys were typed for what comes next.
        if (binding.command == Command::Interrupt) {
            reaction.end = EditEnd::Interrupted;
        } else {
            reaction.keep_for_next = true;
        }
        return reaction;
    }
    reaction.changed = true;
    reaction.activity = binding.command != Command::PasteSoFar;
    notice_.reset();
    if (search_) {
        if (search_key(key)) return reaction;
        // Any other key takes the match into the text, as an undo step of
        // its own, and Enter only that.
        const std::optional<std::size_t> taken = search_->match();
        search_.reset();
        if (taken) {
            history_.begin(EditKind::Other, buffer_.cursor(), now);
            recall(*taken);
            history_.end(buffer_.cursor());
        }
        if (key.kind == KeyKind::Enter) binding = {};
    }
    // Every key is a change for the history, even one that changes nothing:
    // a cursor step ends the run of typing before it.
    const bool typed = binding.command == Command::InsertText;
    history_.begin(edit_kind(binding), buffer_.cursor(), now,
                   typed ? std::string_view(key.text) : "\n");
    apply(binding, key, reaction);
    history_.end(buffer_.cursor());
    if (!reaction.end && !submitting_ && matches()) submit(reaction);
    return reaction;
}

void EditorCore::apply(const Binding& binding, KeyEvent& key, Reaction& reaction) {
    switch (binding.command) {
        case Command::Ignore: break;
        case Command::InsertText:
            if (!key.text.empty() && is_word_space(key.text.front())) end_word(reaction);
            typed_.type_at(buffer_.cursor());
            insert_at_cursor(buffer_, key.text);
            typed_.typed_to(buffer_.cursor());
            return;
        case Command::InsertNewline:
            end_word(reaction);
            insert_at_cursor(buffer_, "\n");
            break;
        case Command::TerminalPaste:
            // Pasted bytes are text: no submit, no command, one change.
            paste_so_far_.reset();
            if (key.well_formed) {
                paste_well_formed(buffer_, {buffer_.cursor(), buffer_.cursor()}, std::move(key.text));
            } else {
                paste_over(buffer_, {buffer_.cursor(), buffer_.cursor()}, std::move(key.text));
            }
            break;
        case Command::PasteSoFar: paste_so_far_ = key.text; break;
        case Command::ClipboardPaste:
            reaction.start_fetch = start_paste_at_cursor(pending_, buffer_);
            break;
        case Command::Submit:
            end_word(reaction);
            submit(reaction);
            break;
        case Command::Interrupt: reaction.end = EditEnd::Interrupted; break;
        case Command::Abort: reaction.end = EditEnd::Aborted; break;
        case Command::Edit: binding.edit(buffer_); break;
        // A loading paste lands first: its place is no one's to undo yet.
        case Command::Undo:
            if (!pending_.active) buffer_.undo();
            break;
        case Command::Redo:
            if (!pending_.active) buffer_.redo();
            break;
        case Command::StopJob: reaction.stop_job = true; break;
        case Command::LineUp:
            if (!recall_older()) move_line_up(buffer_);
            break;
        case Command::LineDown:
            if (!recall_newer()) move_line_down(buffer_);
            break;
        case Command::Search:
            if (options_.history && !pending_.active) {
                if (!search_index_) search_index_.emplace(*options_.history);
                search_.emplace(*search_index_);
            }
            break;
    }
    typed_.end();
}

// "/clip" is a command only once its word has ended, by the key that ends
// it, which then acts as it would after the paste: while the word may still
// go on, "/clipart" and "/clipboard" are on their way.
void EditorCore::end_word(Reaction& reaction) {
    reaction.start_fetch =
        check_clip_command(pending_, buffer_, typed_.start_before(buffer_.cursor()));
}

void TypedRun::landed(std::size_t start, std::size_t end, std::size_t size) {
    if (!open_ || start >= to_) return;
    if (end > to_) {
        open_ = false;
        return;
    }
    from_ = start + size + (std::max(from_, end) - end);
    to_ = start + size + (to_ - end);
}

Reaction EditorCore::on_fetch(const FetchedClip& clip, Clock::time_point now) {
    const std::optional<Range> place = buffer_.loading_range();
    const std::size_t typed = pending_.typed.size();
    Reaction reaction;
    const std::size_t size_before = buffer_.size();
    history_.begin(EditKind::Landing, buffer_.cursor(), now);
    reaction.changed = reaction.activity = land_paste(pending_, buffer_, clip.text);
    history_.end(buffer_.cursor());
    if (place) {
        typed_.landed(place->start, place->end,
                      place->end - place->start + buffer_.size() - size_before);
    }
    if (submitting_ || matches()) {
        reaction.end = EditEnd::Submitted;
    } else if (place && clip.text.empty()) {
        const std::string_view said = !clip.failure.empty() ? clip.failure
                                      : clip.tool_found     ? empty_clipboard_notice
                                                            : no_tool_notice;
        notice_ = Notice{{place->start, place->start + typed}, said};
        reaction.notice = true;
    }
    return reaction;
}

Reaction EditorCore::drop_notice() {
    Reaction reaction;
    reaction.changed = notice_.has_value();
    notice_.reset();
    return reaction;
}

render::Frame EditorCore::frame(render::IncrementalLayout& layout, const std::string& prompt,
                                int width, int height) {
    width = std::max(width, min_width);
    if (search_) return search_frame(prompt, width, height);
    if (paste_so_far_ || notice_) {
        // Shown only for a while (a notice, a stalled paste): laid out whole,
        // and the kept layout catches up with the buffer once it is gone.
        EditBuffer shown = buffer_;
        shown.record_into(nullptr);  // shown only, never a change to undo
        // The notice first: it may move the cursor, where a stalled paste shows.
        if (notice_) shown.replace(notice_->place, notice_->text);
        if (paste_so_far_) paste_over(shown, {shown.cursor(), shown.cursor()}, *paste_so_far_);
        return compose_frame(prompt, shown, width, height);
    }
    const render::Document doc = document_of(buffer_);
    if (const auto change = buffer_.take_change()) layout.update(doc, *change);
    return layout.frame(doc, buffer_.cursor(), width, static_cast<std::size_t>(height));
}

render::Frame compose_frame(const std::string& prompt, const EditBuffer& buffer, int width,
                            int height) {
    Display display = build_display(buffer);
    render::Frame frame = render::layout_frame(prompt, display.text, display.cursor, width);
    render::cut_to_window(frame, static_cast<std::size_t>(height));
    return frame;
}

}  // namespace input
