// The kept layout against the whole one: an edit buffer under random edits,
// deletions, moves, terminal pastes, loading blocks and their landing,
// labels of every kind, prompts, lines long enough for many marks (a mark
// every one to four rows) and laid out only as far as a frame reaches, and
// a resize with any step. After every step, or
// a run of steps laid out at once, the kept layout's frame must equal the
// frame laid out afresh from the display string.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/buffer.h"
#include "input/core.h"
#include "input/undo.h"
#include "render/incremental.h"
#include "render/render.h"

namespace {

const char* const kPrompts[] = {"", "> ", "\x1b[1;31m> ", "a long prompt that wraps > ",
                                "two\nrows> ", "\t\xE4\xB8\x96> "};

// Every cluster and layout rule: wrapping spaces, wide and joined
// characters, emoji, controls, carriage returns alone and paired.
const char* const kPieces[] = {
    "a", "bb", "word ", " ", "  ", "\t", "\n", "\n\n", "\r", "\r\n", "\x1b", "\x1b[1m",
    "\x07", "\x7f", "\xC3\xA9", "\xCC\x81", "\xE2\x80\x8D", "\xC2\x9B", "\xF0\x9F\x91\x8D",
    "\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xA9", "\xE4\xB8\x96", "\xEF\xB8\x8F", "\xFF", "\xE2\x82",
    "abcdefghijklmnopqrstuvwxyz", "x y z w v u t s r q p o n m",
    // Runs that make a line of many rows: words, a long word, ideographs.
    "lorem ipsum dolor sit amet, consectetur adipiscing elit sed do ",
    "Pneumonoultramicroscopicsilicovolcanoconiosis",
    "\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96 ",
};

// Labels as the editor makes them, and others that leave a colour on, cut
// a colour setting off, or are empty.
const char* const kLabels[] = {
    "[loading clipboard...]", "", "\x1b[1;32m[", "\x1b[2m dim ", "\x1b[0m", "\x1b[3", "\r",
    "\xE4\xB8\x96\xE4\xB8\x96\xE4\xB8\x96 wide", "\x1b[31mred\x1b[39m",
};

std::string pieces(FuzzedDataProvider& fuzz, int most) {
    std::string bytes;
    for (int n = fuzz.ConsumeIntegralInRange(0, most); n > 0; --n)
        bytes += fuzz.PickValueInArray(kPieces);
    return bytes;
}

class Session {
public:
    explicit Session(FuzzedDataProvider& fuzz)
        : fuzz_(fuzz),
          prompt_(fuzz.PickValueInArray(kPrompts)),
          layout_(prompt_, fuzz.ConsumeIntegralInRange<std::size_t>(1, 4)),
          width_(fuzz.ConsumeIntegralInRange(10, 40)),
          height_(fuzz.ConsumeIntegralInRange<std::size_t>(1, 8)) {
        const std::string text = pieces(fuzz_, 60);
        buffer_ =
            input::EditBuffer(text, fuzz_.ConsumeIntegralInRange<std::size_t>(0, text.size()));
        buffer_.record_into(&history_);
        compare();
    }

    // Steps come in runs laid out at once, as when the editor skips the
    // frames of a burst of keys.
    void run() {
        while (fuzz_.remaining_bytes() > 0) {
            for (int n = fuzz_.ConsumeBool() ? 1 : fuzz_.ConsumeIntegralInRange(2, 5); n > 0; --n)
                step();
            compare();
        }
    }

private:
    void step() {
        input::EditBuffer& b = buffer_;
        const std::string_view text = b.text();
        const input::Blocks& blocks = b.blocks();
        // Each step one change of the history, as each key is in the editor.
        history_.begin(input::EditKind::Other, b.cursor(), input::UndoClock::now());
        switch (fuzz_.ConsumeIntegralInRange(0, 19)) {
            case 0: input::insert_at_cursor(b, fuzz_.PickValueInArray(kPieces)); break;
            case 1: input::delete_back(b); break;
            case 2: input::delete_forward(b); break;
            case 3: input::delete_word_back(b); break;
            case 4: input::delete_word_forward(b); break;
            case 5: input::delete_to_line_start(b); break;
            case 6: input::delete_to_line_end(b); break;
            case 7: b.set_cursor(input::move_left(text, blocks, b.cursor())); break;
            case 8: b.set_cursor(input::move_right(text, blocks, b.cursor())); break;
            case 9: input::move_line_up(b); break;
            case 10: input::move_line_down(b); break;
            case 11: input::move_word_left(b); break;
            case 12: jump(); break;
            case 13: replace_range(); break;
            case 14:
                input::paste_over(b, {b.cursor(), b.cursor()}, pasted());
                break;
            case 15: land(); break;
            // As in the editor: no undo while a fetch is loading.
            case 16:
                if (!b.loading_range()) b.undo();
                break;
            case 17:
                if (!b.loading_range()) b.redo();
                break;
            case 18: input::open_block(b); break;
            case 19: join_lines(); break;
        }
        history_.end(b.cursor());
        if (fuzz_.ConsumeIntegralInRange(0, 3) == 0) {
            width_ = fuzz_.ConsumeIntegralInRange(10, 40);
            height_ = fuzz_.ConsumeIntegralInRange<std::size_t>(1, 8);
        }
    }

    // Any range replaced, perhaps under a label (a loading one, a collapsed
    // paste's, or an odd one) where the editor lays one: never inside a block.
    void replace_range() {
        const std::size_t size = buffer_.text().size();
        const std::size_t a = fuzz_.ConsumeIntegralInRange<std::size_t>(0, size);
        const std::size_t b =
            std::min(size, a + fuzz_.ConsumeIntegralInRange<std::size_t>(0, 12));
        const std::string bytes = pieces(fuzz_, 3);
        const bool free = std::all_of(
            buffer_.blocks().begin(), buffer_.blocks().end(), [&](const input::PasteBlock& block) {
                return block.end() <= a || block.start >= b ||
                       (a < b && a <= block.start && block.end() <= b);
            });
        std::optional<input::Cover> cover;
        switch (free ? fuzz_.ConsumeIntegralInRange(0, 3) : 0) {
            case 0: break;
            case 1: cover = input::Cover{std::string(input::loading_label), true}; break;
            case 2: cover = input::Cover{render::paste_label(bytes), false}; break;
            default: cover = input::Cover{fuzz_.PickValueInArray(kLabels), false}; break;
        }
        buffer_.replace({a, b}, bytes, std::move(cover));
    }

    // The cursor's line and the next one become one, as Delete at the line's
    // end does: the colours the joined line hands on are the second's.
    void join_lines() {
        const std::size_t feed =
            input::line_end(buffer_.text(), buffer_.blocks(), buffer_.cursor());
        if (feed < buffer_.text().size()) buffer_.replace({feed, feed + 1}, "");
    }

    // Anywhere but inside a block, where the editor never puts the cursor.
    void jump() {
        std::size_t p = fuzz_.ConsumeIntegralInRange<std::size_t>(0, buffer_.text().size());
        for (const input::PasteBlock& block : buffer_.blocks())
            if (block.start < p && p < block.end()) p = block.start;
        buffer_.set_cursor(p);
    }

    // A fetch lands over its loading block.
    void land() {
        const auto range = buffer_.loading_range();
        if (!range) return;
        input::paste_over(buffer_, *range, pasted());
    }

    // A pasted text, long enough to be collapsed or not.
    std::string pasted() {
        return pieces(fuzz_, 8) + std::string(fuzz_.ConsumeIntegralInRange(0, 130), 'w');
    }

    void compare() {
        const render::Document doc = input::document_of(buffer_);
        if (const auto change = buffer_.take_change()) layout_.update(doc, *change);
        const render::Frame kept = layout_.frame(doc, buffer_.cursor(), width_, height_);
        const render::Frame whole =
            input::compose_frame(prompt_, buffer_, width_, static_cast<int>(height_));
        check(kept.rows == whole.rows);
        check(kept.cursor_row == whole.cursor_row);
        check(kept.cursor_col == whole.cursor_col);
    }

    FuzzedDataProvider& fuzz_;
    std::string prompt_;
    render::IncrementalLayout layout_;
    int width_;
    std::size_t height_;
    input::UndoHistory history_;
    input::EditBuffer buffer_;
};

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Session(fuzz).run();
    return 0;
}
