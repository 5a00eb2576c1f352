// The edit buffer's block-aware positions, the block list, insertion and the
// display string.
#include "input/buffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "input/undo.h"
#include "render/render.h"

namespace input {

namespace {

// The first block with start <= p < end; blocks are sorted, so the search
// ends at the first block that starts after p.
const PasteBlock* block_containing(const Blocks& blocks, std::size_t p) {
    for (const PasteBlock& block : blocks) {
        if (block.start > p) break;
        if (p < block.end()) return &block;
    }
    return nullptr;
}

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

constexpr char32_t zero_width_joiner = 0x200D;

// Whether the byte before a character may end one that it attaches to
// whatever it is (a joiner), or as a line feed to a carriage return: every
// encoding of U+200D, and of a carriage return other than the plain byte,
// ends in 0x8D, and no other character that takes a follower does.
bool may_end_an_attacher(unsigned char before) { return before == 0x8D; }

// Whether character c, valid, may belong to the cluster before it: an
// extender, a joiner, a regional indicator completing a pair, a line feed
// after a carriage return.
bool may_attach(const render::Utf8Char& c, unsigned char before) {
    if (c.code_point == '\n') return before == '\r';
    return render::is_grapheme_extend(c.code_point) || c.code_point == zero_width_joiner ||
           is_regional_indicator(c.code_point);
}

}  // namespace

// A byte that is not a continuation byte starts a character in any forward
// walk; that character starts a cluster unless it may attach to the one
// before it. An invalid sequence never attaches.
bool is_certain_boundary(std::string_view text, std::size_t q) {
    const auto byte = static_cast<unsigned char>(text[q]);
    const auto before = static_cast<unsigned char>(text[q - 1]);
    if (render::is_utf8_continuation(byte) || may_end_an_attacher(before)) return false;
    const render::Utf8Char c = render::decode_utf8_at(text, q);
    return !c.valid || !may_attach(c, before);
}

namespace {

// A cluster boundary at or below p - 1 from which walking forward reaches
// the same boundaries as a walk from 0.
std::size_t resync_point(std::string_view text, std::size_t p) {
    std::size_t q = p - 1;
    while (q > 0 && !is_certain_boundary(text, q)) --q;
    return q;
}

}  // namespace

bool overlaps_block(const Blocks& blocks, std::size_t a, std::size_t n) {
    for (const PasteBlock& block : blocks) {
        if (block.end() > a) return a + n > block.start;
    }
    return false;
}

std::size_t line_start(std::string_view text, const Blocks& blocks, std::size_t p) {
    std::size_t q = std::min(p, text.size());
    while (q > 0) {
        if (const PasteBlock* block = block_containing(blocks, q - 1)) {
            q = block->start;
        } else if (text[q - 1] == '\n') {
            return q;
        } else {
            --q;
        }
    }
    return 0;
}

std::size_t line_end(std::string_view text, const Blocks& blocks, std::size_t p) {
    std::size_t q = std::min(p, text.size());
    while (q < text.size()) {
        if (const PasteBlock* block = block_containing(blocks, q)) {
            q = block->end();
        } else if (text[q] == '\n') {
            return q;
        } else {
            ++q;
        }
    }
    return text.size();
}

std::size_t previous_grapheme_start(std::string_view text, std::size_t p) {
    if (p == 0) return 0;
    if (p > text.size()) return text.size();
    std::size_t r = resync_point(text, p);
    for (std::size_t n = render::next_grapheme(text, r); n < p; n = render::next_grapheme(text, r)) r = n;
    return r;
}

std::size_t move_left(std::string_view text, const Blocks& blocks, std::size_t p) {
    if (p == 0) return 0;
    for (const PasteBlock& block : blocks) {
        if (block.start > p) break;
        if (block.start < p && p < block.end()) return block.start;
    }
    const std::size_t r = previous_grapheme_start(text, p);
    const PasteBlock* block = block_containing(blocks, r);
    return block ? block->start : r;
}

std::size_t move_right(std::string_view text, const Blocks& blocks, std::size_t p) {
    if (p >= text.size()) return text.size();
    if (const PasteBlock* block = block_containing(blocks, p)) return block->end();
    const std::size_t n = render::next_grapheme(text, p);
    const PasteBlock* block = block_containing(blocks, n);
    return block ? block->end() : n;
}

namespace {

// What a change of [at, at + size) takes away, while the history wants it.
std::optional<Delta> capture_for(UndoHistory* history, const TextStore& text,
                                 const Blocks& blocks, std::size_t at, std::size_t size) {
    if (!history || !history->recording()) return std::nullopt;
    return capture_delta(text.span(at, size), blocks, at);
}

// The change made, which left n bytes at the captured place.
void record_to(UndoHistory* history, std::optional<Delta>& delta, const TextStore& text,
               const Blocks& blocks, std::size_t n) {
    if (delta && complete_delta(*delta, text.span(delta->at, n), blocks))
        history->record(std::move(*delta));
}

}  // namespace

EditBuffer::EditBuffer(std::string_view text, std::size_t cursor)
    : text_(text), cursor_(std::min(cursor, text_.size())) {}

void EditBuffer::set_cursor(std::size_t p) { cursor_ = std::min(p, text_.size()); }

void EditBuffer::replace(Range range, std::string_view bytes, std::optional<Cover> cover) {
    // The text stays valid UTF-8 whatever the terminal or the clipboard
    // sends, so that the prompt can always return it.
    if (render::is_well_formed_utf8(bytes)) {
        replace(range, WellFormed{bytes}, std::move(cover));
        return;
    }
    const std::string repaired = render::repair_utf8(bytes);
    replace(range, WellFormed{repaired}, std::move(cover));
}

void EditBuffer::replace(Range range, WellFormed bytes, std::optional<Cover> cover) {
    // Bytes go in without a copy, unless they are the text's own.
    if (!bytes.bytes.empty() && text_.owns(bytes.bytes.data())) {
        replace_taking(range, std::string(bytes.bytes), std::move(cover));
        return;
    }
    change(range, bytes.bytes.size(), std::move(cover),
           [&](std::size_t a, std::size_t b) { text_.replace(a, b, bytes.bytes); });
}

void EditBuffer::replace_taking(Range range, std::string well_formed, std::optional<Cover> cover) {
    change(range, well_formed.size(), std::move(cover),
           [&](std::size_t a, std::size_t b) { text_.replace(a, b, std::move(well_formed)); });
}

std::string EditBuffer::take_text() {
    blocks_.clear();
    cursor_ = 0;
    change_.reset();
    return text_.take();
}

template <typename Put>
void EditBuffer::change(Range range, std::size_t n, std::optional<Cover> cover, Put put) {
    const std::size_t a = std::min(range.start, text_.size());
    const std::size_t b = std::clamp(range.end, a, text_.size());
    std::optional<Delta> delta = capture_for(history_, text_, blocks_, a, b - a);
    put(a, b);
    const auto moved = [&](std::size_t p) { return p - (b - a) + n; };
    // The bytes whose drawing may change: the range, and the blocks that go.
    std::size_t low = a;
    std::size_t high = b;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        PasteBlock& block = blocks_[i];
        const std::size_t end = block.end();
        if (block.start >= b) {
            block.start = moved(block.start);
        } else if (end > a) {
            // Inside a replaced range its bytes are gone; cut across, the
            // block no longer stands for the bytes it was laid on.
            if (block.start >= a || end < b) {
                low = std::min(low, block.start);
                high = std::max(high, end);
                continue;
            }
            block.length = moved(end) - block.start;
        }
        if (kept != i) blocks_[kept] = std::move(block);
        ++kept;
    }
    blocks_.resize(kept);
    if (a <= cursor_ && cursor_ <= b) {
        cursor_ = a + n;
    } else if (cursor_ > b) {
        cursor_ = moved(cursor_);
    }
    if (cover && n > 0) {
        const auto at = std::find_if(blocks_.begin(), blocks_.end(),
                                     [a](const PasteBlock& block) { return block.start >= a; });
        blocks_.insert(at, PasteBlock{a, n, std::move(cover->label), cover->loading});
    }
    note_change({low, high - low, high - low - (b - a) + n});
    record_to(history_, delta, text_, blocks_, n);
}

void EditBuffer::note_change(const render::TextChange& change) {
    change_ = change_ ? render::merge_changes(*change_, change) : change;
}

std::optional<render::TextChange> EditBuffer::take_change() {
    return std::exchange(change_, std::nullopt);
}

void EditBuffer::uncover(std::size_t i) {
    if (i >= blocks_.size()) return;
    std::optional<Delta> delta = capture_for(history_, text_, blocks_, blocks_[i].start, 0);
    const std::size_t start = blocks_[i].start;
    const std::size_t length = blocks_[i].length;
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    note_change({start, length, length});
    record_to(history_, delta, text_, blocks_, 0);
}

bool EditBuffer::undo() {
    const auto swapped = [this](const render::TextChange& change) { note_change(change); };
    return history_ && history_->undo(text_, blocks_, cursor_, swapped);
}

bool EditBuffer::redo() {
    const auto swapped = [this](const render::TextChange& change) { note_change(change); };
    return history_ && history_->redo(text_, blocks_, cursor_, swapped);
}

std::optional<Range> EditBuffer::loading_range() const {
    for (const PasteBlock& block : blocks_) {
        if (block.loading) return Range{block.start, block.end()};
    }
    return std::nullopt;
}

void insert_at_cursor(EditBuffer& buffer, std::string_view bytes) {
    buffer.replace({buffer.cursor(), buffer.cursor()}, bytes);
}

// Line by line, each run up to a CR moved down once.
void normalize_line_ends(std::string& clip) {
    std::size_t read = clip.find('\r');
    if (read == std::string::npos) return;
    std::size_t written = read;
    while (read < clip.size()) {
        // clip[read] is a CR.
        clip[written++] = '\n';
        read += read + 1 < clip.size() && clip[read + 1] == '\n' ? 2 : 1;
        const std::size_t next = std::min(clip.find('\r', read), clip.size());
        std::memmove(clip.data() + written, clip.data() + read, next - read);
        written += next - read;
        read = next;
    }
    clip.resize(written);
}

void paste_over(EditBuffer& buffer, Range range, std::string clip) {
    if (!render::is_well_formed_utf8(clip)) clip = render::repair_utf8(clip);
    paste_well_formed(buffer, range, std::move(clip));
}

// A long paste is usually clean already: then its memory becomes the text's.
// Line feeds and carriage returns never lie inside a character, so the line
// ends may be mended before or after the UTF-8.
void paste_well_formed(EditBuffer& buffer, Range range, std::string clip) {
    normalize_line_ends(clip);
    std::optional<Cover> cover;
    if (clip.size() > collapse_threshold) cover = Cover{render::paste_label(clip), false};
    buffer.replace_taking(range, std::move(clip), std::move(cover));
}

namespace {

std::size_t display_size(std::string_view text, const Blocks& blocks) {
    std::size_t size = text.size();
    for (const PasteBlock& block : blocks) {
        size = size + block.label.size() - block.length;
    }
    return size;
}

// Builds the display string run by run, placing the cursor once.
class DisplayBuilder {
public:
    DisplayBuilder(std::string_view text, std::size_t cursor) : text_(text), cursor_(cursor) {}

    void reserve(std::size_t n) { out_.text.reserve(n); }

    // Copies the text bytes [from, to).
    void copy_text(std::size_t from, std::size_t to) {
        if (!placed_ && from <= cursor_ && cursor_ < to) place(out_.text.size() + (cursor_ - from));
        render::append_edit_text(out_.text, text_.substr(from, to - from));
    }

    // Appends the label standing for the text bytes [from, to).
    void add_label(std::size_t from, std::size_t to, std::string_view label) {
        if (!placed_ && from <= cursor_ && cursor_ <= to) {
            place(out_.text.size() + (cursor_ == from ? 0 : label.size()));
        }
        out_.text.append(label);
    }

    Display finish() {
        if (!placed_) out_.cursor = out_.text.size();
        return std::move(out_);
    }

private:
    void place(std::size_t at) {
        out_.cursor = at;
        placed_ = true;
    }

    std::string_view text_;
    std::size_t cursor_;
    Display out_;
    bool placed_ = false;
};

}  // namespace

Display build_display(const EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::string_view text = buffer.text();
    DisplayBuilder builder(text, buffer.cursor());
    builder.reserve(display_size(text, blocks));
    std::size_t pos = 0;
    for (const PasteBlock& block : blocks) {
        builder.copy_text(pos, block.start);
        builder.add_label(block.start, block.end(), block.label);
        pos = block.end();
    }
    builder.copy_text(pos, text.size());
    return builder.finish();
}

render::Document document_of(const EditBuffer& buffer) {
    const auto [head, tail] = buffer.text_pieces();
    render::Document doc{{head, tail}, {}};
    doc.labels.reserve(buffer.blocks().size());
    for (const PasteBlock& block : buffer.blocks())
        doc.labels.push_back({block.start, block.length, block.label});
    return doc;
}

}  // namespace input
