// The editor core's history: Up and Down at the edges of the text, and the
// Ctrl+R search with its line under the text.
#include "input/core.h"

namespace input {

namespace {

std::vector<EntryBlock> entry_blocks(const EditBuffer& buffer) {
    std::vector<EntryBlock> blocks;
    for (const PasteBlock& block : buffer.blocks()) {
        if (!block.loading) blocks.push_back({block.start, block.length, block.label});
    }
    return blocks;
}

}  // namespace

HistoryEntry entry_of(const EditBuffer& buffer) {
    return {std::string(buffer.text()), entry_blocks(buffer)};
}

HistoryEntry take_entry(EditBuffer& buffer) {
    std::vector<EntryBlock> blocks = entry_blocks(buffer);
    return {buffer.take_text(), std::move(blocks)};
}

void show_entry(EditBuffer& buffer, const HistoryEntry& entry, std::size_t cursor) {
    buffer.replace({0, buffer.text().size()}, entry.text);
    for (const EntryBlock& block : entry.blocks) {
        buffer.replace({block.start, block.start + block.length},
                       std::string_view(entry.text).substr(block.start, block.length),
                       Cover{block.label});
    }
    buffer.set_cursor(cursor);
}

// While a fetch runs its placeholder holds a place in the text, which an
// entry would take: Up and Down then only move.
bool EditorCore::recall_older() {
    const std::string_view text = buffer_.text();
    if (!options_.history || pending_.active ||
        line_start(text, buffer_.blocks(), buffer_.cursor()) != 0) {
        return false;
    }
    const bool from_draft = recall_.on_draft();
    if (recall_.older(options_.history->entries.size()) != RecallStep::Entry) return false;
    if (from_draft) {
        draft_ = entry_of(buffer_);
        draft_cursor_ = buffer_.cursor();
    }
    const HistoryEntry& entry = *options_.history->entries[recall_.index()];
    show_entry(buffer_, entry, entry.text.size());
    return true;
}

bool EditorCore::recall_newer() {
    const std::string_view text = buffer_.text();
    if (!options_.history || pending_.active ||
        line_end(text, buffer_.blocks(), buffer_.cursor()) < text.size()) {
        return false;
    }
    switch (recall_.newer(options_.history->entries.size())) {
        case RecallStep::None: return false;
        case RecallStep::Entry: {
            const HistoryEntry& entry = *options_.history->entries[recall_.index()];
            show_entry(buffer_, entry, entry.text.size());
            return true;
        }
        case RecallStep::Draft:
            show_entry(buffer_, *draft_, draft_cursor_);
            draft_.reset();
            return true;
    }
    return false;
}

// A search's match, taken into the text as Up would have brought it.
void EditorCore::recall(std::size_t index) {
    if (recall_.on_draft()) {
        draft_ = entry_of(buffer_);
        draft_cursor_ = buffer_.cursor();
    }
    recall_.go_to(index);
    const HistoryEntry& entry = *options_.history->entries[index];
    show_entry(buffer_, entry, entry.text.size());
}

bool EditorCore::search_key(const KeyEvent& key) {
    switch (key.kind) {
        case KeyKind::Text: search_->type(key.text); return true;
        case KeyKind::CtrlR: search_->next(); return true;
        case KeyKind::Backspace: search_->erase(); return true;
        case KeyKind::CtrlG:
        case KeyKind::Escape: search_.reset(); return true;
        default: return false;
    }
}

// The match (or the text, while there is none) with the search line under
// it, the cursor after the query.
render::Frame EditorCore::search_frame(const std::string& prompt, int width, int height) const {
    Display display;
    if (const std::optional<std::size_t> match = search_->match()) {
        EditBuffer shown;
        const HistoryEntry& entry = *options_.history->entries[*match];
        show_entry(shown, entry, entry.text.size());
        display = build_display(shown);
    } else {
        display = build_display(buffer_);
    }
    display.text += '\n';
    display.text += search_->failed() ? failed_search_heading : search_heading;
    render::append_edit_text(display.text, search_->query());
    display.cursor = display.text.size();
    render::Frame frame = render::layout_frame(prompt, display.text, display.cursor, width);
    render::cut_to_window(frame, static_cast<std::size_t>(height));
    return frame;
}

}  // namespace input
