// Random text with paste blocks and a random run of editing operations; the
// buffer's invariants are checked after every operation.
#include <fuzzer/FuzzedDataProvider.h>
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "input/buffer.h"
#include "render/render.h"

namespace {

using input::Blocks;
using input::EditBuffer;
using input::PasteBlock;

// Pieces that exercise every cluster rule, overlong and broken forms included.
const char* const kPieces[] = {
    "a", "b", " ", "\t", "\n", "\r", "\r\n", "\xC3\xA9", "\xCC\x81", "\xE2\x80\x8D",
    "\xC0\x8D", "\xF0\x82\x80\x8D", "\xF0\x9F\x87\xA9", "\xF0\x9F\x91\x8D", "\xF0\x9F\x8F\xBD",
    "\xE4\xB8\x96", "\xEF\xB8\x8F", "\x80", "\xFF", "\xE2\x82", "\xC0\x8A",
};

// About one piece in eight is a single arbitrary byte, the others come from the table. Once the
// input is used up, the provider returns the lowest value of each range, so the piece is then a
// zero byte.
std::string piece(FuzzedDataProvider& fuzz) {
    if (fuzz.ConsumeIntegralInRange(0, 7) == 0) {
        return std::string(1, static_cast<char>(fuzz.ConsumeIntegral<unsigned char>()));
    }
    return fuzz.PickValueInArray(kPieces);
}

// Finds by walking forward what previous_grapheme_start is checked against: the start of the last
// cluster that begins before p. With clusters at 0, 1 and 3, both p = 2 and p = 3 give 1, and p =
// 0 gives 0. The n > r test ends the walk when next_grapheme no longer advances.
std::size_t walk_from_start(std::string_view text, std::size_t p) {
    std::size_t r = 0;
    for (std::size_t n = render::next_grapheme(text, 0); n < p && n > r;
         n = render::next_grapheme(text, r)) {
        r = n;
    }
    return r;
}

// Owns one buffer and drives it from the fuzzer's input. The constructor fills it and lays the
// first blocks, then run() applies one operation at a time, with check_invariants after each.
// contents_ remembers what each block covered when it was laid, which is how a later change inside
// it is noticed.
class Session {
public:
    explicit Session(FuzzedDataProvider& fuzz) : fuzz_(fuzz) {
        // Raw bytes, not repaired: the steps must cope with any text.
        std::string text;
        const int pieces = fuzz_.ConsumeIntegralInRange(0, 64);
        for (int i = 0; i < pieces; ++i) text += piece(fuzz_);
        buffer_ = EditBuffer(text, fuzz_.ConsumeIntegralInRange<std::size_t>(0, text.size()));
        const int blocks = fuzz_.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < blocks; ++i) add_random_block();
        // check_invariants fails on a cursor strictly inside a block, so the starting position is
        // moved out first.
        buffer_.set_cursor(snapped(buffer_.cursor()));
        check_invariants();
    }

    void run() {
        // Choosing the operation takes at least one byte of input, so the loop ends.
        while (fuzz_.remaining_bytes() > 0) {
            apply(fuzz_.ConsumeIntegralInRange(0, 17));
            check_invariants();
        }
    }

private:
    void apply(int op) {
        // Fetched anew for each operation, since an edit may leave an older view dangling. The
        // cases use it only to work out an argument, before the buffer changes.
        const std::string_view text = buffer_.text();
        const Blocks& blocks = buffer_.blocks();
        const std::size_t c = buffer_.cursor();
        switch (op) {
            case 0: input::insert_at_cursor(buffer_, piece(fuzz_)); break;
            case 1: input::delete_back(buffer_); break;
            case 2: input::delete_forward(buffer_); break;
            case 3: input::delete_word_back(buffer_); break;
            case 4: input::delete_word_forward(buffer_); break;
            case 5: input::delete_to_line_start(buffer_); break;
            case 6: input::delete_to_line_end(buffer_); break;
            case 7: buffer_.set_cursor(input::move_left(text, blocks, c)); break;
            case 8: buffer_.set_cursor(input::move_right(text, blocks, c)); break;
            case 9: buffer_.set_cursor(input::line_start(text, blocks, c)); break;
            case 10: buffer_.set_cursor(input::line_end(text, blocks, c)); break;
            case 11: input::move_word_left(buffer_); break;
            case 12: input::move_word_right(buffer_); break;
            case 13: input::move_line_up(buffer_); break;
            case 14: input::move_line_down(buffer_); break;
            case 15: add_random_block(); break;
            case 16: uncover_random_block(); break;
            default: buffer_.set_cursor(fuzz_.ConsumeBool() ? 0 : text.size()); break;
        }
    }

    // Both edges count as outside: for a block at 3 of length 4, only 4, 5 and 6 are inside. An
    // empty block has no inside.
    bool strictly_inside_a_block(std::size_t p) const {
        const Blocks& blocks = buffer_.blocks();
        return std::any_of(blocks.begin(), blocks.end(), [p](const PasteBlock& b) {
            return b.start < p && p < b.start + b.length;
        });
    }

    // The cursor moved out of a block it lies strictly inside.
    std::size_t snapped(std::size_t p) const {
        for (const PasteBlock& b : buffer_.blocks()) {
            if (b.start < p && p < b.start + b.length) return b.start;
        }
        return p;
    }

    // A block taken away, its bytes left as text.
    void uncover_random_block() {
        const Blocks& blocks = buffer_.blocks();
        // The index is drawn without regard to how many blocks there are; one too high makes the
        // operation do nothing.
        const std::size_t i = fuzz_.ConsumeIntegralInRange<std::size_t>(0, 5);
        if (i >= blocks.size()) return;
        // Copied out of the block, because replace changes the list that blocks refers to.
        const std::size_t start = blocks[i].start;
        const std::size_t end = start + blocks[i].length;
        const std::size_t c = buffer_.cursor();
        buffer_.replace({start, end}, buffer_.text().substr(start, end - start));
        buffer_.set_cursor(c);
    }

    // A block over a free range that does not enclose the cursor.
    void add_random_block() {
        const std::size_t size = buffer_.text().size();
        const std::size_t start = fuzz_.ConsumeIntegralInRange<std::size_t>(0, size);
        // Bounded by what follows start, so end never passes the text: with 10 bytes and start 4,
        // length is at most 6.
        const std::size_t length = fuzz_.ConsumeIntegralInRange<std::size_t>(0, size - start);
        const std::size_t end = start + length;
        if (start < buffer_.cursor() && buffer_.cursor() < end) return;
        for (const PasteBlock& b : buffer_.blocks()) {
            const std::size_t b_end = b.start + b.length;
            // Ranges are half open, so [2, 5) and [5, 8) may touch. An empty range strictly inside
            // another is refused too, whichever of the two came first.
            if (start < b_end && b.start < end) return;
        }
        // The counter makes each label unique in a session, as it is the key into contents_.
        const std::string label = "<" + std::to_string(next_label_++) + ">";
        const std::string bytes = buffer_.text().substr(start, length);
        // A cover holds valid UTF-8: the bytes it was laid on as stored.
        const std::size_t c = buffer_.cursor();
        buffer_.replace({start, end}, bytes, input::Cover{label});
        // The stored form can differ in length from the bytes passed in, so it is worked out from
        // the growth of the text: 10 bytes before, 12 after and a range of 2 give 12 - 10 + 2 = 4.
        // If the text shrinks, the unsigned difference wraps and adding length brings it back.
        contents_[label] = buffer_.text().substr(start, buffer_.text().size() - size + length);
        // A cursor past start is at or past end, given the early return above, so c - length
        // cannot go below start. It shifts with the text behind the block: 8 becomes 10 when 2
        // bytes are stored as 4.
        buffer_.set_cursor(c <= start ? c : c - length + contents_[label].size());
    }

    void check_invariants() const {
        const std::string_view text = buffer_.text();
        const std::size_t c = buffer_.cursor();
        check(c <= text.size());
        std::size_t previous_start = 0;
        std::size_t previous_end = 0;  // of the non-empty blocks
        for (const PasteBlock& b : buffer_.blocks()) {
            const std::size_t end = b.start + b.length;
            check(b.start >= previous_start && end <= text.size());
            // An empty block may share its start with the block before it, so it is exempt here;
            // the next check still keeps it from lying inside one.
            check(b.length == 0 || b.start >= previous_end);
            check(!strictly_inside_a_block(b.start) && !strictly_inside_a_block(c));
            // Blocks are never cut, grown or changed inside.
            check(text.substr(b.start, b.length) == contents_.at(b.label));
            previous_start = b.start;
            // After [2, 5) and an empty block at 2, the next non-empty one must still start at 5
            // or later; taking the empty block's end would let 3 through.
            if (b.length > 0) previous_end = end;
        }
        check(input::previous_grapheme_start(text, c) == walk_from_start(text, c));
        // A second position, often away from the cursor and possibly in the middle of a character,
        // found without using up input. With 10 bytes and the cursor at 4 it is 31 % 11 = 9; the +
        // 1 lets it reach the end of the text.
        const std::size_t p = text.empty() ? 0 : (c * 7 + 3) % (text.size() + 1);
        check(input::previous_grapheme_start(text, p) == walk_from_start(text, p));
        const input::Display display = input::build_display(buffer_);
        check(display.cursor <= display.text.size());
    }

    // Held by reference, so the provider must outlive the session.
    FuzzedDataProvider& fuzz_;
    EditBuffer buffer_;
    std::map<std::string, std::string> contents_;
    int next_label_ = 0;
};

}  // namespace

// Every choice is drawn from data and the session is local, so the same input repeats the same
// run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Session session(fuzz);
    session.run();
    return 0;
}
