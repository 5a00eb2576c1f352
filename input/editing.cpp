// Deletions and word and line movements; paste blocks are removed only whole
// and are otherwise never entered.
#include <algorithm>

#include "input/buffer.h"
#include "input/words.h"
#include "render/render.h"

namespace input {

namespace {

// Deletes [a, b); a cursor inside it goes to a, a block inside it goes too.
void delete_range(EditBuffer& buffer, std::size_t a, std::size_t b) {
    buffer.replace({a, b}, WellFormed{});
}

// Index of the first block that starts or ends at p, or blocks.size().
std::size_t first_block_at_edge(const Blocks& blocks, std::size_t p) {
    std::size_t i = 0;
    while (i < blocks.size() && blocks[i].start != p && blocks[i].end() != p) ++i;
    return i;
}

// Start of the word before p: whitespace first, then word bytes, never
// stepping over a block.
std::size_t word_start_before(std::string_view text, const Blocks& blocks, std::size_t p) {
    while (p > 0) {
        const std::size_t a = previous_grapheme_start(text, p);
        if (!is_word_space(text[a]) || overlaps_block(blocks, a, p - a)) break;
        p = a;
    }
    while (p > 0) {
        const std::size_t a = previous_grapheme_start(text, p);
        if (is_word_space(text[a]) || overlaps_block(blocks, a, p - a)) break;
        p = a;
    }
    return p;
}

// End of the word after p: whitespace first, then word bytes, never
// stepping over a block.
std::size_t word_end_after(std::string_view text, const Blocks& blocks, std::size_t p) {
    while (p < text.size() && is_word_space(text[p])) {
        const std::size_t b = render::next_grapheme(text, p);
        if (overlaps_block(blocks, p, b - p)) return p;
        p = b;
    }
    while (p < text.size() && !is_word_space(text[p])) {
        const std::size_t b = render::next_grapheme(text, p);
        if (overlaps_block(blocks, p, b - p)) break;
        p = b;
    }
    return p;
}

// Cells taken by the line's graphemes that end at or before the cursor.
std::size_t display_column(std::string_view text, const Blocks& blocks, std::size_t cursor) {
    std::size_t column = 0;
    std::size_t p = line_start(text, blocks, cursor);
    while (p < cursor && p < text.size() && text[p] != '\n') {
        const std::size_t next = render::next_grapheme(text, p);
        const int width = render::grapheme_width(text, p, next);
        if (next <= cursor && width > 0) column += static_cast<std::size_t>(width);
        p = next;
    }
    return column;
}

// A cursor strictly inside a block goes to the block's nearer edge.
std::size_t snap_out_of_block(const Blocks& blocks, std::size_t target) {
    for (const PasteBlock& block : blocks) {
        if (block.start > target) break;
        if (block.start < target && target < block.end()) {
            const std::size_t end = block.end();
            return target - block.start <= end - target ? block.start : end;
        }
    }
    return target;
}

// The place in the line [b, e) whose column comes closest to col from below.
std::size_t target_in_line(std::string_view text, const Blocks& blocks, std::size_t b,
                           std::size_t e, std::size_t col) {
    const std::size_t limit = std::min(e, text.size());
    std::size_t sum = 0;
    std::size_t p = b;
    while (p < limit && text[p] != '\n') {
        const std::size_t next = render::next_grapheme(text, p);
        const int width = render::grapheme_width(text, p, next);
        if (width > 0) {
            if (sum + static_cast<std::size_t>(width) > col) break;
            sum += static_cast<std::size_t>(width);
        }
        p = next;
    }
    return snap_out_of_block(blocks, std::min(p, e));
}

// A prefix of the text that holds the cluster at p and the character after
// it, or the whole text: a step right reads that far and so moves the text
// store's gap only that far. The bytes before a cluster's end and the one
// character at it decide where it ends.
std::string_view text_past(const EditBuffer& buffer, std::size_t p) {
    const std::size_t size = buffer.size();
    for (std::size_t reach = 64;; reach *= 8) {
        const std::size_t q = std::min(size, p + reach);
        const std::string_view prefix = buffer.text_before(q);
        if (q == size || render::next_grapheme(prefix, p) + 4 <= q) return prefix;
    }
}

}  // namespace

void delete_back(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    if (c == 0) return;
    const std::size_t a = previous_grapheme_start(buffer.text_before(c), c);
    if (overlaps_block(blocks, a, c - a)) return;
    delete_range(buffer, a, c);
}

void delete_forward(EditBuffer& buffer) {
    const std::size_t c = buffer.cursor();
    if (c >= buffer.size()) return;
    const std::size_t b = render::next_grapheme(text_past(buffer, c), c);
    if (overlaps_block(buffer.blocks(), c, b - c)) return;
    delete_range(buffer, c, b);
}

void delete_word_back(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    const std::size_t i = first_block_at_edge(blocks, c);
    if (i < blocks.size() && blocks[i].end() == c) {
        delete_range(buffer, blocks[i].start, c);
        return;
    }
    const std::size_t p = word_start_before(buffer.text_before(c), blocks, c);
    if (p < c) delete_range(buffer, p, c);
}

void delete_word_forward(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    const std::size_t i = first_block_at_edge(blocks, c);
    if (i < blocks.size() && blocks[i].start == c) {
        delete_range(buffer, c, blocks[i].end());
        return;
    }
    const std::size_t p = word_end_after(buffer.text(), blocks, c);
    if (p > c) delete_range(buffer, c, p);
}

void delete_to_line_start(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    std::size_t a = line_start(buffer.text_before(c), blocks, c);
    if (a >= c) return;
    // Blocks with an end above a only get fewer as a grows, so the search
    // goes on from where it stopped.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const PasteBlock& block = blocks[i];
        if (block.end() <= a) continue;
        if (block.start >= c) break;
        if (c <= block.end()) return;
        a = block.end();
    }
    if (a < c && !overlaps_block(blocks, a, c - a)) delete_range(buffer, a, c);
}

void delete_to_line_end(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    std::size_t e = line_end(buffer.text(), blocks, c);
    if (c >= e) return;
    const auto next = std::find_if(blocks.begin(), blocks.end(),
                                   [c](const PasteBlock& b) { return b.end() > c; });
    if (next != blocks.end() && next->start < e) {
        if (c >= next->start) return;
        e = next->start;
    }
    if (c < e && !overlaps_block(blocks, c, e - c)) delete_range(buffer, c, e);
}

namespace {

std::size_t word_left(std::string_view text, const Blocks& blocks, std::size_t c) {
    for (;;) {
        const std::size_t n = move_left(text, blocks, c);
        if (n == c) return c;
        const bool wide_step = c - n > 1;
        c = n;
        if (wide_step) return c;
        if (!is_word_space(text[n])) break;
        if (c == 0) return c;
    }
    while (c > 0) {
        const std::size_t n = move_left(text, blocks, c);
        if (n == c) return c;
        if (c - n > 1) {
            c = n;
            return c;
        }
        if (is_word_space(text[n])) return c;
        c = n;
    }
    return c;
}

std::size_t word_right(std::string_view text, const Blocks& blocks, std::size_t c) {
    if (c >= text.size()) return c;
    for (;;) {
        const std::size_t n = move_right(text, blocks, c);
        if (n == c) break;
        if (n - c > 1) {
            c = n;
            return c;
        }
        const bool passed_space = is_word_space(text[c]);
        c = n;
        if (!passed_space || c >= text.size()) break;
    }
    while (c < text.size()) {
        const std::size_t n = move_right(text, blocks, c);
        if (n == c) return c;
        if (n - c > 1) {
            c = n;
            return c;
        }
        if (is_word_space(text[c])) return c;
        c = n;
    }
    return c;
}

std::size_t line_up(std::string_view text, const Blocks& blocks, std::size_t c) {
    const std::size_t a = line_start(text, blocks, c);
    if (a == 0) return 0;
    const std::size_t col = display_column(text, blocks, c);
    const std::size_t b = line_start(text, blocks, a - 1);
    return target_in_line(text, blocks, b, line_end(text, blocks, b), col);
}

std::size_t line_down(std::string_view text, const Blocks& blocks, std::size_t c) {
    const std::size_t line_feed = line_end(text, blocks, c);
    if (line_feed >= text.size()) return text.size();
    const std::size_t col = display_column(text, blocks, c);
    const std::size_t b = line_feed + 1;
    return target_in_line(text, blocks, b, line_end(text, blocks, b), col);
}

using Step = std::size_t (*)(std::string_view, const Blocks&, std::size_t);

void step_cursor(EditBuffer& buffer, Step step) {
    buffer.set_cursor(step(buffer.text(), buffer.blocks(), buffer.cursor()));
}

}  // namespace

// The first block in order is the one that ends at the cursor, where a
// paste leaves it.
void open_block(EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::size_t c = buffer.cursor();
    for (std::size_t i = 0; i < blocks.size() && blocks[i].start <= c; ++i) {
        if (c <= blocks[i].end() && !blocks[i].loading) {
            buffer.set_cursor(blocks[i].start);
            buffer.uncover(i);
            return;
        }
    }
}

void move_cursor_left(EditBuffer& buffer) {
    const std::size_t c = buffer.cursor();
    buffer.set_cursor(move_left(buffer.text_before(c), buffer.blocks(), c));
}

void move_cursor_right(EditBuffer& buffer) {
    const std::size_t c = buffer.cursor();
    buffer.set_cursor(move_right(text_past(buffer, c), buffer.blocks(), c));
}
void move_to_line_start(EditBuffer& buffer) {
    const std::size_t c = buffer.cursor();
    buffer.set_cursor(line_start(buffer.text_before(c), buffer.blocks(), c));
}
void move_to_line_end(EditBuffer& buffer) { step_cursor(buffer, line_end); }
void move_to_text_start(EditBuffer& buffer) { buffer.set_cursor(0); }
void move_to_text_end(EditBuffer& buffer) { buffer.set_cursor(buffer.text().size()); }
void move_word_left(EditBuffer& buffer) {
    const std::size_t c = buffer.cursor();
    buffer.set_cursor(word_left(buffer.text_before(c), buffer.blocks(), c));
}
void move_word_right(EditBuffer& buffer) { step_cursor(buffer, word_right); }
void move_line_up(EditBuffer& buffer) { step_cursor(buffer, line_up); }
void move_line_down(EditBuffer& buffer) { step_cursor(buffer, line_down); }

}  // namespace input
