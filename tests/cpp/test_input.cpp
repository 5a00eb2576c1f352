// Edit buffer, editing operations and key decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/buffer.h"
#include "input/keys.h"
#include "input/text_store.h"
#include "input/terminal.h"
#include "input/undo.h"
#include "render/render.h"
#include "tests/cpp/scripted_keys.h"
#include "tests/cpp/utf8_locale.h"

namespace input {
namespace {

// ---- Scene notation: "|" is the cursor, "{" and "}" enclose a block --------

EditBuffer parse(std::string_view notation) {
    // The marks are taken out and everything else becomes the text, so the offsets count text
    // bytes alone. "ab{c|d}e" gives the text "abcde", a block over [2, 4) and the cursor at 3.
    // Without a bar the cursor is at 0. A closing brace ends the block opened last, so blocks
    // cannot be nested.
    std::string text;
    std::size_t cursor = 0;
    std::vector<Range> blocks;
    for (char c : notation) {
        if (c == '|') {
            cursor = text.size();
        } else if (c == '{') {
            blocks.push_back({text.size(), text.size()});
        } else if (c == '}') {
            blocks.back().end = text.size();
        } else {
            text.push_back(c);
        }
    }
    EditBuffer scene(text, 0);
    for (const Range& r : blocks) {
        // Each range is replaced by its own bytes, with a cover to fold them. The text keeps its
        // length, so the ranges noted for later blocks still hold.
        scene.replace(r, text.substr(r.start, r.end - r.start), Cover{"[L]"});
    }
    // This comes last because replacing a range can move the cursor. It also puts the cursor
    // inside a block where the scene asks for that.
    scene.set_cursor(cursor);
    return scene;
}

// The notation of a scene.
std::string notation(const EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::string_view text = buffer.text();
    std::string out;
    // The loop goes one past the last byte, so that a cursor or a closing brace at the end of the
    // text is written too. At one offset the order is closing brace, cursor, opening brace. A
    // cursor between touching blocks therefore reads "{ab}|{cd}", and expected scenes must be
    // written that way.
    for (std::size_t p = 0; p <= text.size(); ++p) {
        for (const PasteBlock& b : blocks) {
            if (b.start + b.length == p) out += '}';
        }
        if (buffer.cursor() == p) out += '|';
        for (const PasteBlock& b : blocks) {
            if (b.start == p) out += '{';
        }
        if (p < text.size()) out += text[p];
    }
    return out;
}

using Operation = std::function<void(EditBuffer&)>;

// One row of a table: the operation runs on the scene before, and the result must read as the
// scene after. The first field is just for the failure message.
struct EditCase {
    const char* what;
    Operation op;
    const char* before;
    const char* after;
};

void run_cases(const std::vector<EditCase>& cases) {
    for (const EditCase& c : cases) {
        EditBuffer scene = parse(c.before);
        c.op(scene);
        // One comparison covers the text, the cursor and the extent of the blocks. Labels are not
        // part of the notation, so tests that care about them check them separately.
        EXPECT_EQ(notation(scene), c.after) << c.what << " on " << c.before;
    }
}

// The steps are plain functions from text, blocks and cursor to a new offset, and change nothing
// themselves. This turns one into an operation that applies the offset, so it fits the same tables
// as the edits.
Operation cursor_to(std::size_t (*step)(std::string_view, const Blocks&, std::size_t)) {
    return [step](EditBuffer& b) { b.set_cursor(step(b.text(), b.blocks(), b.cursor())); };
}
Operation inserting(std::string bytes) {
    return [bytes](EditBuffer& b) { insert_at_cursor(b, bytes); };
}

const Operation left = cursor_to(move_left);
const Operation right = cursor_to(move_right);
const Operation home = cursor_to(line_start);
const Operation end = cursor_to(line_end);

// ---- Edit buffer -----------------------------------------------------------

TEST(CursorSteps, BlocksAreSingleStepsAndLinesIgnoreTheirLineFeeds) {
    // From inside a block, left goes to its start and right to its end. Home in "a\n{b\nc}d|e"
    // goes to offset 2, just after the first line feed; the one at offset 3 belongs to the block
    // and starts no line. A letter with a combining mark is one step, although it takes several
    // bytes.
    run_cases({
        {"left over a block", left, "ab{cd}|e", "ab|{cd}e"},
        {"right over a block", right, "ab|{cd}e", "ab{cd}|e"},
        {"left from inside", left, "ab{c|d}e", "ab|{cd}e"},
        {"right from inside", right, "ab{c|d}e", "ab{cd}|e"},
        {"left over two-byte char", left, "a\xC3\xA9|", "a|\xC3\xA9"},
        {"left over combined cluster", left, "ae\xCC\x81|", "a|e\xCC\x81"},
        {"right over combined cluster", right, "|e\xCC\x81x", "e\xCC\x81|x"},
        {"left at start", left, "|ab", "|ab"},
        {"right at end", right, "ab|", "ab|"},
        {"left into adjacent blocks", left, "{ab}{cd}|", "{ab}|{cd}"},
        {"home skips block line feeds", home, "a\n{b\nc}d|e", "a\n|{b\nc}de"},
        {"end skips block line feeds", end, "a\n|{b\nc}de\nf", "a\n{b\nc}de|\nf"},
        {"home in plain text", home, "x\ny|z", "x\n|yz"},
        {"end at last line", end, "x\n|yz", "x\nyz|"},
        {"home from inside block", home, "q\n{a\nb|c}", "q\n|{a\nbc}"},
    });
}

// Offsets equal to a block's start or end are outside it. In "a{b|c}d" two new bytes make the
// block two longer, while at its start they push it along and at its end they leave it alone. One
// invalid byte becomes the three bytes of U+FFFD, and both the block and the cursor must count
// three.
TEST(Insertion, GrowsABlockOnlyWhenStrictlyInside) {
    run_cases({
        {"inside grows", inserting("XY"), "a{b|c}d", "a{bXY|c}d"},
        {"at start moves", inserting("X"), "a|{bc}d", "aX|{bc}d"},
        {"at end stays", inserting("X"), "a{bc}|d", "a{bc}X|d"},
        {"later blocks move", inserting("\n"), "|a{b}c{d}", "\n|a{b}c{d}"},
        {"an invalid byte is stored as U+FFFD", inserting("\xFF"), "a{b|c}d",
         "a{b\xEF\xBF\xBD|c}d"},
        {"a cut-off sequence and the letter after it", inserting("\xE2\x82("), "|{x}",
         "\xEF\xBF\xBD(|{x}"},
    });
}

Operation replacing(Range range, std::string bytes, std::optional<Cover> cover = {}) {
    // Range, bytes and cover are captured by copy, because the operation runs later, when the
    // arguments of this call are gone.
    return [=](EditBuffer& b) { b.replace(range, bytes, cover); };
}

// The one mutation keeps the blocks sorted, apart and over their own bytes.
TEST(Replace, KeepsBlocksSortedApartAndOverTheirBytes) {
    // What happens to a block depends on how the range meets it. Removing [2, 4) from "a{bc}de"
    // cuts across the block [1, 3): the bytes c and d go, b stays as plain text, and the block is
    // gone. Replacing [2, 3) lies strictly inside [1, 4), so that block lives on and grows from
    // three bytes to five. A range past the end becomes an insertion at the end.
    run_cases({
        {"a cover goes before a block at the same start", replacing({1, 1}, "XY", Cover{"[L]"}),
         "a|{bc}d", "a{XY}|{bc}d"},
        {"a cover over existing bytes", replacing({0, 2}, "ab", Cover{"[L]"}), "ab|c", "{ab}|c"},
        {"a block inside the range goes with it", replacing({1, 5}, "Z"), "a{bc}de|f", "aZ|f"},
        {"a range cutting across a block dissolves it", replacing({2, 4}, ""), "a{bc}de|", "abe|"},
        {"a range strictly inside a block resizes it", replacing({2, 3}, "XYZ"), "a{bcd}e|",
         "a{bXYZd}e|"},
        {"later blocks and the cursor move", replacing({0, 1}, "xyz"), "a{b}c|", "xyz{b}c|"},
        {"a cursor inside the range lands after the new bytes", replacing({1, 3}, "Q"), "ab|cd",
         "aQ|d"},
        {"a range past the text is clamped", replacing({9, 12}, "Z"), "ab|", "abZ|"},
        {"invalid bytes are stored as U+FFFD", replacing({0, 0}, "\xC3"), "|a", "\xEF\xBF\xBD|a"},
        {"no block over no bytes", replacing({0, 1}, "", Cover{"[L]"}), "a|b", "|b"},
    });
}

// The steps build on each other, each range counting in the text the previous step left. After the
// two shrinking steps the text has 10 bytes; the long run makes it 310, which is why the last step
// replaces [0, 310).
TEST(TextStore, ReplacesOnEitherSideAndWhenItMustGrow) {
    struct Step {
        const char* name;
        // The bytes from a up to but not including b are replaced; equal values insert.
        std::size_t a, b;
        std::string bytes;
        std::string text;
    };
    const std::string long_run(300, 'z');
    const Step steps[] = {
        {"into nothing", 0, 0, "hello world", "hello world"},
        {"near the start", 1, 1, "XY", "hXYello world"},
        {"near the end", 12, 12, "!", "hXYello worl!d"},
        {"shrinking at the start", 0, 3, "", "ello worl!d"},
        {"shrinking at the end", 9, 11, "D", "ello worlD"},
        {"growing past the room", 4, 4, long_run, "ello" + long_run + " worlD"},
        {"the whole text", 0, 310, "new", "new"},
    };
    TextStore store;
    for (const Step& s : steps) {
        store.replace(s.a, s.b, s.bytes);
        EXPECT_EQ(store.view(), s.text) << s.name;
    }
}

// Edits anywhere, each followed by one of the reads that may move or close
// the gap, against the same edits on a plain string. Now and then a paste
// long enough that the store takes over its memory, and the text handed
// over and taken back.
TEST(TextStore, EveryReadSeesTheTextWhereverTheGapIs) {
    // The seed is fixed, so a failing step comes up again at the same number.
    std::mt19937 pick(7);
    // Gives 0 to n - 1, so n must not be zero. Callers add one where the end of the text is a
    // valid choice, which also covers an empty text.
    const auto below = [&](std::size_t n) {
        return static_cast<std::size_t>(pick() % static_cast<unsigned>(n));
    };
    std::string want;
    TextStore store;
    for (int step = 0; step < 4000; ++step) {
        const bool taken_over = below(150) == 0;
        // Mostly near the last edit, as typing is; now and then anywhere.
        // A long paste leaves little of the text either side of it, which
        // keeps the text short.
        const std::size_t a = below((taken_over ? std::min<std::size_t>(want.size(), 900) : want.size()) + 1);
        // The end never comes before a. For a long paste at most the last 900 bytes are left
        // standing, and at most 900 stay in front; otherwise the range is cut at the end of the
        // text and covers up to 39 bytes, often none or one.
        const std::size_t b =
            taken_over ? want.size() - below(std::min<std::size_t>(want.size() - a, 900) + 1)
                       : std::min(want.size(), a + (below(4) == 0 ? below(40) : below(2)));
        // A long paste has at least 65536 bytes. Of the other edits about one in six inserts up to
        // 299 bytes, and the rest insert at most two.
        std::string bytes(taken_over ? (1u << 16) + below(300) : below(6) == 0 ? below(300) : below(3), 'a');
        for (char& c : bytes) c = static_cast<char>('a' + below(26));
        // The plain string is edited first, since the bytes may be moved into the store just below
        // and cannot be read after that.
        want.replace(a, b - a, bytes);
        if (taken_over) {
            store.replace(a, b, std::move(bytes));
        } else {
            store.replace(a, b, bytes);
        }
        if (below(300) == 0) {
            // Taking the text leaves the store empty. Putting it back at once keeps both sides
            // equal for the checks that follow.
            std::string text = store.take();
            ASSERT_EQ(text, want) << "step " << step;
            ASSERT_EQ(store.size(), 0u);
            store.replace(0, 0, std::move(text));
        }
        ASSERT_EQ(store.size(), want.size());
        // The two pieces must join to the whole text, wherever the split between them lies.
        const auto [head, tail] = store.pieces();
        ASSERT_EQ(std::string(head) + std::string(tail), want) << "step " << step;
        // The offset may be the end of the text and the length is limited to what follows it, so
        // the reads below stay within the text, also when it is empty.
        const std::size_t at = below(want.size() + 1);
        const std::size_t n = below(want.size() - at + 1);
        // At most one of these reads runs in a step, and sometimes none, so the next edit meets
        // the store in different states.
        switch (below(4)) {
            case 0: ASSERT_EQ(store.span(at, n), want.substr(at, n)) << "step " << step; break;
            case 1: ASSERT_EQ(store.before(at), want.substr(0, at)) << "step " << step; break;
            case 2: ASSERT_EQ(store.view(), want) << "step " << step; break;
            default: break;
        }
    }
}

TEST(BlockList, OverlapCountsTouchingRangesAndCursorsInside) {
    // The blocks are copied, as the buffer they come from is a temporary that ends with this
    // statement.
    const Blocks blocks = parse("ab{cd}ef").blocks();  // block [2, 4)
    struct Case {
        // The start and the length of a range. An empty range counts as touching strictly inside
        // the block, at 3, but not at its edges 2 and 4. That is the test for a cursor inside a
        // block.
        std::size_t a, n;
        bool touches;
    } cases[] = {
        {0, 2, false}, {4, 2, false}, {1, 2, true}, {3, 1, true},
        {0, 8, true},  {3, 0, true},  {2, 0, false}, {4, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(overlaps_block(blocks, c.a, c.n), c.touches) << c.a << "+" << c.n;
    }
}

// A block is shown as its label, here three bytes for the two it covers. In "a{bc}d" a cursor
// before the block stays at 1, one after it goes to 4, and one inside it is also shown after the
// label, at 4.
TEST(Display, LabelsReplaceBlocksAndTheCursorKeepsItsSide) {
    struct Case {
        const char* scene;
        const char* text;
        std::size_t cursor;
    } cases[] = {
        {"ab|", "ab", 2},
        {"a|{bc}d", "a[L]d", 1},
        {"a{bc}|d", "a[L]d", 4},
        {"a{b|c}d", "a[L]d", 4},
        {"a{bc}d|", "a[L]d", 5},
        {"|{bc}{de}", "[L][L]", 0},
        {"{bc}|{de}", "[L][L]", 3},
    };
    for (const Case& c : cases) {
        const Display d = build_display(parse(c.scene));
        EXPECT_EQ(d.text, c.text) << c.scene;
        EXPECT_EQ(d.cursor, c.cursor) << c.scene;
    }
}

// The layout passes control sequences through; only the prompt's and the
// labels' may reach it, never one from the text.
TEST(Display, ShowsTheTextsEscapeBytesAsQuestionMarks) {
    // In the second row the block covers bytes 2 to 5, which hold an escape sequence of the text;
    // its label stands there instead, with its own sequences untouched. In the third row the
    // cursor at 6 becomes 8: two question marks, five bytes of label and one more question mark.
    struct Case {
        std::string text;
        // The first row asks for 6 in a text of five bytes, and the cursor is then at the end, 5.
        std::size_t cursor;
        std::optional<std::pair<Range, std::string>> block;
        const char* display;
        std::size_t display_cursor;
    } cases[] = {
        {"\x1b[2J\x1b", 6, {}, "?[2J?", 5},
        {"\x1b" "a\x1b[7mb", 0, {{{2, 6}, "\x1b[1m<\x1b[0m"}}, "?a\x1b[1m<\x1b[0mb", 0},
        {"\x1b\x1b[6n\x1b", 6, {{{2, 5}, "\x1b[2m."}}, "??\x1b[2m.?", 8},
    };
    for (const Case& c : cases) {
        EditBuffer buffer(c.text, 0);
        if (c.block) {
            const Range r = c.block->first;
            buffer.replace(r, c.text.substr(r.start, r.end - r.start), Cover{c.block->second});
        }
        // The cursor is set after the block is made, because folding the block can move it.
        buffer.set_cursor(c.cursor);
        const Display d = build_display(buffer);
        EXPECT_EQ(d.text, c.display) << c.text;
        EXPECT_EQ(d.cursor, c.display_cursor) << c.text;
    }
}

// The reference definition: walk cluster boundaries forward from 0.
std::size_t walk_from_start(std::string_view text, std::size_t p) {
    // r is the last boundary passed, and the loop goes on while the next one is still before p.
    // The result is the last boundary strictly before p, or 0 when there is none. The check n > r
    // ends the walk at the end of the text, where it no longer moves on.
    std::size_t r = 0;
    for (std::size_t n = render::next_grapheme(text, 0); n < p && n > r; n = render::next_grapheme(text, r)) r = n;
    return r;
}

// The function under test may find its answer by looking back from p. The forward walk defines
// what is right, because whether two characters belong together can depend on what came earlier,
// as with three regional indicators in a row.
TEST(PreviousGraphemeStart, EqualsTheWalkFromTheStart) {
    const std::string texts[] = {
        "plain ascii text",
        "\r\n\r\n\r\r\n\n\xCC\x81",
        "\xC0\x8D\nx\xE0\x80\x8D\n",              // overlong carriage returns
        "a\xE2\x80\x8D" "b\xCC\x81" "c\xE2\x80\x8D\xE2\x80\x8D" "d",  // joiners
        "a\xF0\x82\x80\x8D" "bc",                  // overlong joiner
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB" "x",  // three regional indicators
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!",       // thumbs up, skin tone
        "\x80\xFF\xE2\x82 \xE2\x82\xAC\xC3",       // stray and cut-off bytes
        "\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96",   // CJK, no ASCII
        "e\xCC\x81\xCC\x82\xCC\x83 \xCC\x81",
    };
    for (const std::string& text : texts) {
        // Each byte offset is tried, those in the middle of a character included, and one past the
        // end as well.
        for (std::size_t p = 0; p <= text.size() + 1; ++p) {
            EXPECT_EQ(previous_grapheme_start(text, p), walk_from_start(text, p))
                << "offset " << p << " in " << ::testing::PrintToString(text);
        }
    }
}

// On random texts of joiners, marks, carriage returns, regional indicators
// and broken sequences: every boundary judged certain from the bytes around
// it is one of the walk from the start, and the walk back lands where the
// walk from the start does.
TEST(ClusterBoundary, ACertainBoundaryIsOneOfTheWalkFromTheStart) {
    // Each piece is a whole character or a broken fragment. Put together at random, fragments also
    // meet and form sequences that no single piece holds.
    const std::string pieces[] = {
        "a", "\r", "\n", "\xE2\x80\x8D", "\xCC\x81", "\xF0\x9F\x87\xA9", "\xC0\x8D",
        "\xF0\x82\x80\x8D", "\x80", "\xFF", "\xE2\x82", "\xF0\x9F\x91\x8D",
        "\xF0\x9F\x8F\xBD", "\xEF\xB8\x8F", "\xC3\xA9", " ",
    };
    std::mt19937 random(11);
    // Both bounds of the distribution are included, hence the minus one.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Gives one to nine pieces, depending on the round.
        for (int n = round % 9; n >= 0; --n) text += pieces[piece(random)];
        std::vector<bool> walked(text.size() + 1, false);
        // Marks the start of each cluster as the forward walk finds it. The end of the text stays
        // unmarked, and the loop below does not ask about it.
        for (std::size_t q = 0; q < text.size(); q = render::next_grapheme(text, q)) walked[q] = true;
        for (std::size_t q = 1; q < text.size(); ++q) {
            // The check goes one way. A boundary may be called uncertain without harm to this
            // test, but one that is called certain must be in the walk.
            if (is_certain_boundary(text, q)) {
                EXPECT_TRUE(walked[q]) << "offset " << q << " in " << ::testing::PrintToString(text);
            }
        }
        for (std::size_t p = 0; p <= text.size(); ++p) {
            ASSERT_EQ(previous_grapheme_start(text, p), walk_from_start(text, p))
                << "offset " << p << " in " << ::testing::PrintToString(text);
        }
    }
}

// ---- Editing operations ----------------------------------------------------

TEST(Deletion, BackspaceAndDeleteNeverEnterABlock) {
    // These two keys take one whole cluster, such as a thumb with its skin tone, which is eight
    // bytes. When the neighbour is a block, or the cursor is inside one, they change nothing:
    // "a{bc}|d" stays as it is. Removing a block is left to the word deletions.
    run_cases({
        {"backspace after block", delete_back, "a{bc}|d", "a{bc}|d"},
        {"delete before block", delete_forward, "a|{bc}d", "a|{bc}d"},
        {"backspace inside block", delete_back, "a{b|c}d", "a{b|c}d"},
        {"backspace two-byte char", delete_back, "a\xC3\xA9|", "a|"},
        {"backspace emoji with skin tone", delete_back, "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD|",
         "a|"},
        {"backspace moves later blocks", delete_back, "ab|{cd}", "a|{cd}"},
        {"delete moves later blocks", delete_forward, "a|b{cd}", "a|{cd}"},
        {"delete a cluster", delete_forward, "|e\xCC\x81x", "|x"},
        {"backspace at start", delete_back, "|ab", "|ab"},
        {"delete at end", delete_forward, "ab|", "ab|"},
    });
}

// Directly at its edge a block goes as a whole: "a {bc}|d{e}" becomes "a |d{e}". With a word in
// between, the block is a limit and just the word goes, as in "{ab}cd|". Spaces next to the cursor
// go together with the word beyond them, and a line feed counts as such a space.
TEST(Deletion, WordDeletionsRemoveWholeBlocksAtTheirEdge) {
    run_cases({
        {"ctrl+w after block", delete_word_back, "a {bc}|d{e}", "a |d{e}"},
        {"ctrl+w at block start uses words", delete_word_back, "x ab|{cd}", "x |{cd}"},
        {"ctrl+w stops at block", delete_word_back, "{ab}cd|", "{ab}|"},
        {"ctrl+w space then word", delete_word_back, "foo bar  |", "foo |"},
        {"ctrl+w inside word", delete_word_back, "foo ba|r", "foo |r"},
        {"ctrl+w multi-byte word", delete_word_back, "x \xC3\xA9t\xC3\xA9|", "x |"},
        {"ctrl+w line feed is space", delete_word_back, "ab\n\t|", "|"},
        {"ctrl+w at start", delete_word_back, "|ab", "|ab"},
        {"ctrl+delete before block", delete_word_forward, "a|{bc}d{e}", "a|d{e}"},
        {"ctrl+delete after block uses words", delete_word_forward, "{ab}|cd ef",
         "{ab}| ef"},
        {"ctrl+delete space then word", delete_word_forward, "|  foo bar", "| bar"},
        {"ctrl+delete stops at block", delete_word_forward, "|ab{cd}", "|{cd}"},
        {"ctrl+delete at end", delete_word_forward, "ab|", "ab|"},
    });
}

// The deletion reaches to the line's edge or the nearest block edge, whichever comes first: in
// "{a}b{c}de|f{g}" just "de" goes. With a block right at the cursor, or around it, nothing is
// removed. Ctrl+K leaves the line feed in place, even when the cursor already stands before it.
TEST(Deletion, LineDeletionsStopAtBlocks) {
    run_cases({
        {"ctrl+u to line start", delete_to_line_start, "ab\ncd|ef", "ab\n|ef"},
        {"ctrl+u right after block", delete_to_line_start, "x{ab}|cd", "x{ab}|cd"},
        {"ctrl+u to block end", delete_to_line_start, "x{ab}cd|e", "x{ab}|e"},
        {"ctrl+u to nearest block", delete_to_line_start, "{a}b{c}de|f{g}", "{a}b{c}|f{g}"},
        {"ctrl+u after multi-line block", delete_to_line_start, "{a\nb}cd|", "{a\nb}|"},
        {"ctrl+u inside block", delete_to_line_start, "x{a|b}c", "x{a|b}c"},
        {"ctrl+u at line start", delete_to_line_start, "ab\n|cd", "ab\n|cd"},
        {"ctrl+k to line end", delete_to_line_end, "ab|cd\nef", "ab|\nef"},
        {"ctrl+k right before block", delete_to_line_end, "x|{ab}cd", "x|{ab}cd"},
        {"ctrl+k to block start", delete_to_line_end, "x|yz{ab}", "x|{ab}"},
        {"ctrl+k inside block", delete_to_line_end, "x{a|b}c", "x{a|b}c"},
        {"ctrl+k moves later lines' blocks", delete_to_line_end, "|ab\n{c}", "|\n{c}"},
        {"ctrl+k at line end", delete_to_line_end, "ab|\ncd", "ab|\ncd"},
    });
}

// A character of several bytes is taken into the step and ends it. Going left, "ab cé|" passes the
// é alone, and "ab éx|" passes x and then é. Going right, "|aéb c" stops after the é. This differs
// from Ctrl+W, which removes "été" as one word. Spaces before a word are passed together with it.
TEST(WordMovement, StopsAtWordEdgesBlocksAndMultiByteCharacters) {
    const Operation word_left = Operation(move_word_left);
    const Operation word_right = Operation(move_word_right);
    run_cases({
        {"left to second word", word_left, "foo  bar|", "foo  |bar"},
        {"left to first word", word_left, "foo  |bar", "|foo  bar"},
        {"left from inside word", word_left, "foo ba|r", "foo |bar"},
        {"left over block", word_left, "ab {cd}|", "ab |{cd}"},
        {"left stops at multi-byte", word_left, "ab c\xC3\xA9|", "ab c|\xC3\xA9"},
        {"left stops on multi-byte", word_left, "ab \xC3\xA9x|", "ab |\xC3\xA9x"},
        {"left over spaces to start", word_left, "  |x", "|  x"},
        {"left at start", word_left, "|ab", "|ab"},
        {"right to word end", word_right, "|foo  bar", "foo|  bar"},
        {"right over spaces and word", word_right, "foo|  bar", "foo  bar|"},
        {"right stops after multi-byte", word_right, "|a\xC3\xA9" "b c", "a\xC3\xA9|b c"},
        {"right over block", word_right, "ab |{cd} e", "ab {cd}| e"},
        {"right at end", word_right, "ab|", "ab|"},
    });
}

// A block is one character, whatever it holds: a line feed at either end
// of its text is no line end, no line start and no word space.
TEST(BlockEdges, LineFeedsInsideABlockAreNeitherLineNorWordEdges) {
    const Operation word_left = Operation(move_word_left);
    const Operation word_right = Operation(move_word_right);
    // In "ab{\ncd}|ef" Home goes to 0, since the one line feed lies inside the block. For the word
    // steps a block is like a character of several bytes: it is taken into the step and ends it,
    // so "{cd\n}ef|" goes to the block's start in one step, and "ab|{\ncd}ef" stops right after
    // the block.
    run_cases({
        {"home after a block that starts with a line feed", home, "ab{\ncd}|ef", "|ab{\ncd}ef"},
        {"home after a block that ends with a line feed", home, "ab{cd\n}|ef", "|ab{cd\n}ef"},
        {"home on a block's end, at the text's end", home, "ab{cd\n}|", "|ab{cd\n}"},
        {"end before a block that starts with a line feed", end, "ab|{\ncd}ef", "ab{\ncd}ef|"},
        {"end before a block that ends with a line feed", end, "ab|{cd\n}ef", "ab{cd\n}ef|"},
        {"end stops at the line feed after the block", end, "a|{\nb\n}c\nd", "a{\nb\n}c|\nd"},
        {"word left stops at a block that ends with a line feed", word_left, "ab {cd\n}|",
         "ab |{cd\n}"},
        {"word left stops at a block that starts with a line feed", word_left, "ab {\ncd}|",
         "ab |{\ncd}"},
        {"word left takes such a block with the word after it", word_left, "{cd\n}ef|",
         "|{cd\n}ef"},
        {"word right stops after a block that starts with a line feed", word_right,
         "ab|{\ncd}ef", "ab{\ncd}|ef"},
        {"word right stops after a block that ends with a line feed", word_right,
         "ab|{cd\n}ef", "ab{cd\n}|ef"},
        {"word right takes such a block with the word before it", word_right, "|ab{\ncd} e",
         "ab{\ncd}| e"},
    });
}

// The column is counted in screen cells: after "abc" it is 3, and above two wide characters that
// falls inside the second, so the cursor goes before it. A column inside a block goes to the
// nearer edge. For "a{bcdef}g" the block spans columns 1 to 6: column 3 goes to its start, two
// away against three, and column 4 to its end. On a tie the start wins.
TEST(VerticalMovement, KeepsTheColumnAndSnapsOutOfBlocks) {
    const Operation up = Operation(move_line_up);
    const Operation down = Operation(move_line_down);
    run_cases({
        {"up from first line", up, "ab|c\nd", "|abc\nd"},
        {"down from last line", down, "a\nb|c", "a\nbc|"},
        {"up keeps column", up, "abcdef\nabc|", "abc|def\nabc"},
        {"down keeps column", down, "abc|def\nabc", "abcdef\nabc|"},
        {"down to a shorter line", down, "abcdef|\nab\nx", "abcdef\nab|\nx"},
        {"up counts wide cells", up, "\xE4\xB8\x96\xE7\x95\x8C" "x\nabc|d",
         "\xE4\xB8\x96|\xE7\x95\x8C" "x\nabcd"},
        {"up skips zero-width marks", up, "abc\ne\xCC\x81|x", "a|bc\ne\xCC\x81x"},
        {"up snaps to nearer start", up, "a{bcdef}g\nxyz|w", "a|{bcdef}g\nxyzw"},
        {"up snaps to nearer end", up, "a{bcdef}g\nxyzw|", "a{bcdef}|g\nxyzw"},
        {"tie snaps to start", up, "a{bcde}f\nxyz|", "a|{bcde}f\nxyz"},
        {"snaps out of a later block", up, "{ab}c{defgh}i\nxxxxxx|",
         "{ab}c{defgh}|i\nxxxxxx"},
        {"down stops at block line feed", down, "ab|c\n{x\ny}z", "abc\n|{x\ny}z"},
        {"down past a multi-line block", down, "{a\nb}|c\nxyz", "{a\nb}c\nx|yz"},
        {"up over a multi-line block", up, "x\n{a\nb}c|", "x|\n{a\nb}c"},
    });
}

// ---- Key decoder -----------------------------------------------------------

TEST(KeyClassification, FirstBytes) {
    // Each byte is judged by itself, before anything that may follow it. Line feed and carriage
    // return are the same key, while 0x08 and 0x7f stay different ones, so that Ctrl+H can be told
    // from Backspace.
    struct Case {
        unsigned char byte;
        KeyKind kind;
    } cases[] = {
        {0x01, KeyKind::CtrlA},          {0x03, KeyKind::CtrlC},
        {0x04, KeyKind::CtrlD},          {0x05, KeyKind::CtrlE},
        {0x08, KeyKind::CtrlH},          {0x17, KeyKind::DeleteWordBack},
        {0x0a, KeyKind::Enter},          {0x0d, KeyKind::Enter},
        {0x0b, KeyKind::CtrlK},          {0x0e, KeyKind::CtrlN},
        {0x15, KeyKind::CtrlU},          {0x16, KeyKind::CtrlV},
        {0x7f, KeyKind::Backspace},      {0x00, KeyKind::Unrecognised},
        {0x09, KeyKind::Unrecognised},   {0x02, KeyKind::Unrecognised},
        {0x1e, KeyKind::Unrecognised},   {0x0c, KeyKind::Unrecognised},
        {0x1f, KeyKind::Undo},           {0x19, KeyKind::Redo},
        {0x0f, KeyKind::OpenBlock},      {0x1a, KeyKind::CtrlZ},
        {0x12, KeyKind::CtrlR},          {0x07, KeyKind::CtrlG},
    };
    for (const Case& c : cases) {
        const KeyEvent e = classify_first_byte(c.byte);
        EXPECT_EQ(e.kind, c.kind) << int(c.byte);
        // A named key carries no text. A caller that inserted the text of each event would add
        // nothing for it.
        EXPECT_EQ(e.text, "") << int(c.byte);
    }
    for (unsigned char b : {' ', 'a', '~', '/'}) {
        const KeyEvent e = classify_first_byte(b);
        EXPECT_EQ(e.kind, KeyKind::Text);
        EXPECT_EQ(e.text, std::string(1, static_cast<char>(b)));
    }
}

// The length follows from the bit pattern of the first byte, without a check that the character is
// valid: 0xC0 gives 2, although no well-formed character starts with it. Continuation bytes and
// bytes from 0xF8 up give 1, so a stray one is taken alone and does not swallow the keys after it.
TEST(KeyClassification, Utf8SequenceLengths) {
    struct Case {
        unsigned char lead;
        int length;
    } cases[] = {
        {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3},
        {0xF0, 4}, {0xF7, 4}, {0xF8, 1}, {0xFF, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_sequence_length(c.lead), c.length) << int(c.lead);
}

// The number after the semicolon is one plus the modifiers' bits: Shift 1, Alt 2, Ctrl 4. So 5 is
// Ctrl, and 6 is Ctrl with Shift. For the arrows just 5 gives the Ctrl key; "[1;6C" is a plain
// Right. An empty tail means that nothing followed, which is the Esc key itself. The parameter is
// read whole, so "[33~" is not taken for Delete.
TEST(KeyClassification, EscapeSequences) {
    struct Case {
        const char* tail;  // the bytes after ESC
        KeyKind kind;
    } cases[] = {
        {"\x7f", KeyKind::DeleteWordBack},  {"\x08", KeyKind::DeleteWordBack},
        {"[127;5u", KeyKind::DeleteWordBack}, {"[8;5u", KeyKind::DeleteWordBack},
        {"[118;5u", KeyKind::CtrlV},        {"[86;5u", KeyKind::CtrlV},
        {"[118;6u", KeyKind::CtrlShiftV},   {"[86;6u", KeyKind::CtrlShiftV},
        {"[118;7u", KeyKind::CtrlV},        {"[118;8u", KeyKind::CtrlShiftV},
        {"[97;5u", KeyKind::CtrlA},
        {"[A", KeyKind::Up},                {"OA", KeyKind::Up},
        {"A", KeyKind::Up},                 {"[B", KeyKind::Down},
        {"[C", KeyKind::Right},             {"[D", KeyKind::Left},
        {"[1;5A", KeyKind::CtrlUp},         {"[5B", KeyKind::CtrlDown},
        {"[1;5C", KeyKind::CtrlRight},      {"[1;5D", KeyKind::CtrlLeft},
        {"[1;2C", KeyKind::Right},          {"[1;6C", KeyKind::Right},
        {"[1;3D", KeyKind::Left},           {"[H", KeyKind::Home},
        {"OH", KeyKind::Home},              {"H", KeyKind::Home},
        {"[1;5H", KeyKind::Home},           {"[1~", KeyKind::Home},
        {"[7~", KeyKind::Home},             {"[F", KeyKind::End},
        {"OF", KeyKind::End},               {"F", KeyKind::End},
        {"[4~", KeyKind::End},              {"[8~", KeyKind::End},
        {"[3~", KeyKind::Delete},           {"[3;2~", KeyKind::Delete},
        {"[33~", KeyKind::Unrecognised},    {"[3;5~", KeyKind::CtrlDelete},
        {"[3;6~", KeyKind::Delete},
        {"[2~", KeyKind::Unrecognised},     {"[5~", KeyKind::Unrecognised},
        {"[6~", KeyKind::Unrecognised},     {"[200~", KeyKind::Unrecognised},
        {"[Z", KeyKind::Unrecognised},      {"[", KeyKind::Unrecognised},
        {"O", KeyKind::Unrecognised},       {"OP", KeyKind::Unrecognised},
        {"", KeyKind::Escape},              {"[3", KeyKind::Unrecognised},
        {"\r", KeyKind::AltEnter},         {"b", KeyKind::AltB},
        {"f", KeyKind::AltF},               {"d", KeyKind::AltD},
        {"OM", KeyKind::Unrecognised},      {"O5A", KeyKind::CtrlUp},
    };
    for (const Case& c : cases) {
        const KeyEvent e = classify_escape(c.tail);
        EXPECT_EQ(e.kind, c.kind) << c.tail;
        EXPECT_EQ(e.text, "") << c.tail;
    }
    // Alt plus a key: the byte itself.
    for (const char* tail : {"x", "u", "X", "\x1b", "\xE2"}) {
        // The Alt is dropped here, and the byte comes through even when it is just the first byte
        // of a longer character. Alt with b, f or d has a key of its own in the table above.
        const KeyEvent e = classify_escape(tail);
        EXPECT_EQ(e.kind, KeyKind::Text) << tail;
        EXPECT_EQ(e.text, tail);
    }
}

// Every modifier combination of a key, in kitty's form ("code;mods u") and
// in xterm's modifyOtherKeys form ("27;mods;code~"): one event, read exactly.
TEST(KeyClassification, ReportedKeysWithEveryModifier) {
    // Columns: none, Shift, Alt, Ctrl, Shift+Alt, Shift+Ctrl, Alt+Ctrl, all three.
    constexpr int mods[] = {1, 2, 3, 5, 4, 6, 7, 8};
    using K = KeyKind;
    // The column numbers match mods, so kinds[3] is what Ctrl gives, sent as 5. An eighth of a row
    // is one combination, tried in both wire forms.
    struct Row {
        int code;
        KeyKind kinds[8];
        // A row without Text kinds leaves these pointers null, so an element may be read just
        // where the kind beside it is Text. The comparison below keeps to that.
        const char* texts[8];  // for Text
    } rows[] = {
        {13,
         {K::Enter, K::ShiftEnter, K::AltEnter, K::CtrlEnter, K::AltEnter, K::CtrlShiftEnter,
          K::AltEnter, K::AltEnter},
         {}},
        {9, {K::Unrecognised, K::Unrecognised, K::Unrecognised, K::Unrecognised, K::Unrecognised,
             K::Unrecognised, K::Unrecognised, K::Unrecognised}, {}},
        {127, {K::Backspace, K::Backspace, K::DeleteWordBack, K::DeleteWordBack, K::DeleteWordBack,
               K::DeleteWordBack, K::DeleteWordBack, K::DeleteWordBack}, {}},
        {'c', {K::Text, K::Text, K::Text, K::CtrlC, K::Text, K::CtrlC, K::CtrlC, K::CtrlC},
         {"c", "C", "c", "", "C", "", "", ""}},
        {'b', {K::Text, K::Text, K::AltB, K::Unrecognised, K::Text, K::Unrecognised,
               K::Unrecognised, K::Unrecognised},
         {"b", "B", "", "", "B", "", "", ""}},
        {'f', {K::Text, K::Text, K::AltF, K::Unrecognised, K::Text, K::Unrecognised,
               K::Unrecognised, K::Unrecognised},
         {"f", "F", "", "", "F", "", "", ""}},
        {'d', {K::Text, K::Text, K::AltD, K::CtrlD, K::Text, K::CtrlD, K::CtrlD, K::CtrlD},
         {"d", "D", "", "", "D", "", "", ""}},
        {'v', {K::Text, K::Text, K::Text, K::CtrlV, K::Text, K::CtrlShiftV, K::CtrlV,
               K::CtrlShiftV},
         {"v", "V", "v", "", "V", "", "", ""}},
        {'h', {K::Text, K::Text, K::Text, K::CtrlH, K::Text, K::CtrlH, K::CtrlH, K::CtrlH},
         {"h", "H", "h", "", "H", "", "", ""}},
        {'z', {K::Text, K::Text, K::Text, K::CtrlZ, K::Text, K::CtrlZ, K::CtrlZ, K::CtrlZ},
         {"z", "Z", "z", "", "Z", "", "", ""}},
        {'/', {K::Text, K::Text, K::Text, K::Undo, K::Text, K::Undo, K::Undo, K::Undo},
         {"/", "/", "/", "", "/", "", "", ""}},
        {0xe9, {K::Text, K::Text, K::Text, K::Unrecognised, K::Text, K::Unrecognised,
                K::Unrecognised, K::Unrecognised},
         {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9", "", "\xC3\xA9", "", "", ""}},
    };
    for (const Row& row : rows) {
        for (int i = 0; i < 8; ++i) {
            const std::string code = std::to_string(row.code);
            const std::string mod = std::to_string(mods[i]);
            // For Enter with Shift these are "[13;2u" and "[27;2;13~". The order of code and
            // modifier differs between the two forms, and the leading 27 of the second is fixed
            // and is not the key.
            for (const std::string& tail :
                 {"[" + code + ";" + mod + "u", "[27;" + mod + ";" + code + "~"}) {
                const KeyEvent e = classify_escape(tail);
                EXPECT_EQ(e.kind, row.kinds[i]) << tail;
                EXPECT_EQ(e.text, row.kinds[i] == K::Text ? row.texts[i] : "") << tail;
            }
        }
    }
    // The cursor keys: Ctrl alone is the Ctrl variant, every other modifier the plain key.
    const KeyKind plain[] = {K::Up, K::Down, K::Right, K::Left};
    const KeyKind ctrl[] = {K::CtrlUp, K::CtrlDown, K::CtrlRight, K::CtrlLeft};
    for (int arrow = 0; arrow < 4; ++arrow) {
        for (const int mod : mods) {
            // The final bytes A, B, C and D stand for up, down, right and left, the order in which
            // both arrays list them.
            const std::string tail = "[1;" + std::to_string(mod) + std::string(1, "ABCD"[arrow]);
            EXPECT_EQ(classify_escape(tail).kind, mod == 5 ? ctrl[arrow] : plain[arrow]) << tail;
        }
    }
}

// What else the forms carry, and sequences that are no key: each one event,
// never a byte of text.
TEST(KeyClassification, ReportedKeyDetailsRepliesAndMalformedSequences) {
    using K = KeyKind;
    // Further details follow a colon or a second semicolon. Behind the modifier, 1, 2 and 3 mean
    // press, repeat and release, and 4 means nothing. The locks add 64 and 128 to the modifier, so
    // 133 is 1 + 4 + 128 and still Ctrl; 9 is 1 + 8, Super, which no key here uses. The code
    // 1114112 is one past the last Unicode character and 55296 is a surrogate, so both are
    // dropped.
    struct Case {
        const char* tail;
        KeyKind kind;
        const char* text;
    } cases[] = {
        // event types: press, repeat, release
        {"[13;2:1u", K::ShiftEnter, ""},    {"[13;2:2u", K::ShiftEnter, ""},
        {"[13;2:3u", K::Release, ""},       {"[1;5:3A", K::Release, ""},
        {"[3;1:3~", K::Release, ""},        {"[13;2:4u", K::Unrecognised, ""},
        // Caps Lock and Num Lock change nothing; Super makes no key of ours
        {"[13;66u", K::ShiftEnter, ""},     {"[99;133u", K::CtrlC, ""},
        {"[99;9u", K::Unrecognised, ""},    {"[13;9u", K::Unrecognised, ""},
        // the text a key types: the terminal's, the shifted alternate, or the key's
        {"[97;2;65u", K::Text, "A"},        {"[49:33;2u", K::Text, "!"},
        {"[97:65:97;2u", K::Text, "A"},     {"[97u", K::Text, "a"},
        {"[97;;97u", K::Text, "a"},         {"[233u", K::Text, "\xC3\xA9"},
        {"[128077u", K::Text, "\xF0\x9F\x91\x8D"},
        // the keypad and Esc as kitty reports them
        {"[57414u", K::Enter, ""},          {"[57414;2u", K::ShiftEnter, ""},
        {"[57417;5u", K::CtrlLeft, ""},     {"[57399u", K::Text, "0"},
        {"[57426;5u", K::CtrlDelete, ""},   {"[57441;2u", K::Unrecognised, ""},
        {"[27u", K::Escape, ""},            {"[27;3u", K::Text, "\x1b"},
        {"[114;5u", K::CtrlR, ""},          {"[103;5u", K::CtrlG, ""},
        // the terminal's replies
        {"[?0u", K::KeyboardFlagsReply, ""}, {"[?31u", K::KeyboardFlagsReply, ""},
        {"[?62;c", K::DeviceAttributesReply, ""},
        {"[?64;1;2;6;9;15;16;17;18;21;22;28c", K::DeviceAttributesReply, ""},
        {"[>1;4000;15c", K::Unrecognised, ""}, {"[?1;2$y", K::Unrecognised, ""},
        // malformed: dropped whole
        {"[1;5;5A", K::Unrecognised, ""},   {"[13;2 u", K::Unrecognised, ""},
        {"[13 ;2u", K::Unrecognised, ""},   {"[13;2?u", K::Unrecognised, ""},
        {"[13;99999999u", K::Unrecognised, ""}, {"[1114112u", K::Unrecognised, ""},
        {"[55296u", K::Unrecognised, ""},   {"[27;5;13;1~", K::Unrecognised, ""},
        {"[13:1:2:3u", K::Unrecognised, ""}, {"[;2u", K::Unrecognised, ""},
        {"[27;5;13:1~", K::Unrecognised, ""}, {"[2;5A", K::Unrecognised, ""},
        {"[1;2;3;4;5;6u", K::Unrecognised, ""}, {"[13;2", K::Unrecognised, ""},
        {"[1\x03u", K::Unrecognised, ""},   {"O>A", K::Unrecognised, ""},
    };
    for (const Case& c : cases) {
        const KeyEvent e = classify_escape(c.tail);
        EXPECT_EQ(e.kind, c.kind) << c.tail;
        EXPECT_EQ(e.text, c.text) << c.tail;
    }
}

// Script notation: every byte arrives at once unless a gap is given.
std::vector<ScriptedByte> at_once(std::string_view bytes) {
    // The cast keeps bytes from 0x80 up as their values, which would be negative where char is
    // signed.
    std::vector<ScriptedByte> script;
    for (char c : bytes) script.push_back({0, static_cast<unsigned char>(c)});
    return script;
}

// Appends b to a script with one pause in front of it; the bytes of b follow each other at once.
// Calls can be nested to build several pauses. An empty b adds nothing, and its pause is lost.
std::vector<ScriptedByte> join(std::vector<ScriptedByte> a, int gap_ms, std::string_view b) {
    std::vector<ScriptedByte> rest = at_once(b);
    if (!rest.empty()) rest.front().gap_ms = gap_ms;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// Keeps just the events of the decoded script.
std::vector<KeyEvent> read_all(const std::vector<ScriptedByte>& script) {
    return decode_script(script).events;
}

// Turns events into one string of kind numbers and quoted texts, so that a failure shows both
// whole sequences. It leaves out whether a paste is well-formed, which has its own test further
// down.
std::string describe(const std::vector<KeyEvent>& events) {
    std::string out;
    for (const KeyEvent& e : events) {
        out += std::to_string(static_cast<int>(e.kind));
        if (!e.text.empty()) out += ":" + ::testing::PrintToString(e.text);
        out += " ";
    }
    return out;
}

// The four builders set the kind and the text and leave the other fields at their defaults, which
// is enough for a comparison through describe.
KeyEvent text(std::string bytes) { return KeyEvent{KeyKind::Text, std::move(bytes)}; }
KeyEvent kind(KeyKind k) { return KeyEvent{k, {}}; }
KeyEvent paste(std::string bytes) { return KeyEvent{KeyKind::Paste, std::move(bytes)}; }
KeyEvent so_far(std::string bytes) { return KeyEvent{KeyKind::PasteSoFar, std::move(bytes)}; }

// The rows fix the waiting times from both sides. After Esc, an x 15 ms later still belongs to it,
// and one 21 or 25 ms later is a key of its own. Between the bytes of one character 90 ms are
// allowed and 101 are not. In a paste, a stall of 150 ms goes unreported and one of 300 ms shows
// the paste so far. A lone Ctrl+C ends it after 1000 ms of silence, but not after 990.
TEST(KeyDecoder, WaitsTellSequencesFromSeparateKeys) {
    // A sequence of digits that stops without a final byte. It has to come out as one unrecognised
    // event, not as thirty typed digits.
    const std::string digits30(30, '7');
    struct Case {
        const char* what;
        std::vector<ScriptedByte> script;
        // The complete list in order: an extra event fails the row as much as a missing one.
        std::vector<KeyEvent> events;
    } cases[] = {
        {"lone escape", at_once("\x1b"), {kind(KeyKind::Escape)}},
        {"escape, x late", join(at_once("\x1b"), 25, "x"),
         {kind(KeyKind::Escape), text("x")}},
        {"escape x", join(at_once("\x1b"), 15, "x"), {text("x")}},
        {"escape escape", at_once("\x1b\x1b"), {text("\x1b")}},
        {"escape, bracket late", join(at_once("\x1b"), 21, "[A"),
         {kind(KeyKind::Escape), text("["), text("A")}},
        {"escape DEL", at_once("\x1b\x7f"), {kind(KeyKind::DeleteWordBack)}},
        {"ctrl+right then a", at_once("\x1b[1;5Ca"), {kind(KeyKind::CtrlRight), text("a")}},
        {"home then x after the gap", join(at_once("\x1b[H"), 11, "x"),
         {kind(KeyKind::Home), text("x")}},
        {"home then x at once", join(at_once("\x1b[H"), 9, "x"),
         {kind(KeyKind::Home), text("x")}},
        {"shift+tab then a at once", join(at_once("\x1b[Z"), 5, "a"),
         {kind(KeyKind::Unrecognised), text("a")}},
        {"gap inside a sequence", join(at_once("\x1b[1;5"), 12, "C"),
         {kind(KeyKind::Unrecognised), text("C")}},
        {"bracketed paste", at_once("\x1b[200~a\r\x03\x1b[Db\x1b[201~x"),
         {paste("a\r\x03\x1b[Db"), text("x")}},
        {"end marker split by a gap", join(at_once("\x1b[200~ab\x1b[20"), 100, "1~c"),
         {paste("ab"), text("c")}},
        {"a stall shows the paste so far and never ends it",
         join(at_once("\x1b[200~ab"), 5000, "c\r\x1b[201~\r"),
         {so_far("ab"), paste("abc\r"), kind(KeyKind::Enter)}},
        {"a lone ctrl+c after a quiet second ends a paste",
         join(join(at_once("\x1b[200~ab"), 1000, "\x03"), 10, "x"),
         {so_far("ab"), kind(KeyKind::CtrlC), text("x")}},
        {"a ctrl+c with other bytes is pasted", join(at_once("\x1b[200~ab"), 1000, "\x03x\x1b[201~"),
         {so_far("ab"), paste("ab\x03x")}},
        {"a ctrl+c before a quiet second is pasted",
         join(join(at_once("\x1b[200~ab"), 150, "\x03"), 10, "\x1b[201~"), {paste("ab\x03")}},
        {"a ctrl+c just short of a quiet second is pasted",
         join(join(at_once("\x1b[200~ab"), 990, "\x03"), 10, "\x1b[201~"),
         {so_far("ab"), paste("ab\x03")}},
        {"a paste that stalls twice shows both stalls",
         join(join(at_once("\x1b[200~ab"), 300, "cd"), 300, "ef\x1b[201~"),
         {so_far("ab"), so_far("abcd"), paste("abcdef")}},
        {"delete and a key read with the end of a paste",
         at_once("\x1b[200~p\x1b[201~\x1b[3~a\x1b[3;5~b"),
         {paste("p"), kind(KeyKind::Delete), text("a"), kind(KeyKind::CtrlDelete), text("b")}},
        {"empty paste", at_once("\x1b[200~\x1b[201~"), {paste("")}},
        {"application up", at_once("\x1bOA"), {kind(KeyKind::Up)}},
        {"a sequence without an end", at_once("\x1b[" + digits30), {kind(KeyKind::Unrecognised)}},
        {"an over-long sequence", at_once("\x1b[" + std::string(300, '1') + "u"),
         {kind(KeyKind::Unrecognised)}},
        {"an over-long reply, then a key", at_once("\x1b[?" + std::string(300, '1') + "cx"),
         {kind(KeyKind::Unrecognised), text("x")}},
        {"a control byte ends a sequence and acts", at_once("\x1b[13;\x03"),
         {kind(KeyKind::Unrecognised), kind(KeyKind::CtrlC)}},
        {"escape ends a sequence and starts one", at_once("\x1b[1;5\x1b[A"),
         {kind(KeyKind::Unrecognised), kind(KeyKind::Up)}},
        {"a lead byte ends a sequence", at_once("\x1b[1\xC3\xA9"),
         {kind(KeyKind::Unrecognised), text("\xC3\xA9")}},
        {"alt and a character of three bytes", at_once("\x1b\xE2\x82\xAC"),
         {text("\xE2\x82\xAC")}},
        {"alt and a cut character", join(at_once("\x1b\xC3"), 5, "a"),
         {text("\xC3"), text("a")}},
        {"shift+enter in both forms", at_once("\x1b[13;2u\x1b[27;2;13~\r"),
         {kind(KeyKind::ShiftEnter), kind(KeyKind::ShiftEnter), kind(KeyKind::Enter)}},
        {"a reply split by a pause", join(at_once("\x1b[?62"), 60, ";c"),
         {kind(KeyKind::DeviceAttributesReply)}},
        {"replies between keys", at_once("a\x1b[?0u\x1b[?62;cb"),
         {text("a"), kind(KeyKind::KeyboardFlagsReply), kind(KeyKind::DeviceAttributesReply),
          text("b")}},
        {"euro sign", at_once("\xE2\x82\xAC"), {text("\xE2\x82\xAC")}},
        {"four-byte emoji", at_once("\xF0\x9F\x91\x8D"), {text("\xF0\x9F\x91\x8D")}},
        {"stray continuation byte", at_once("\x80" "a"), {text("\x80"), text("a")}},
        {"a key after a stray lead byte is its own", at_once("\xC3" "a\r"),
         {text("\xC3"), text("a"), kind(KeyKind::Enter)}},
        {"slow continuation bytes", join(join(at_once("\xE2"), 90, "\x82"), 90, "\xAC"),
         {text("\xE2\x82\xAC")}},
        {"missing continuation byte", join(at_once("\xE2\x82"), 101, "\xAC"),
         {text("\xE2\x82"), text("\xAC")}},
        {"latin-1 byte alone", at_once("\xE9"), {text("\xE9")}},
        {"tab and NUL", at_once(std::string("\t\0", 2)),
         {kind(KeyKind::Unrecognised), kind(KeyKind::Unrecognised)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(read_all(c.script)), describe(c.events)) << c.what;
    }
}

// While answers are awaited, a sequence may pause as long as one over a slow
// link; otherwise the pause ends it.
TEST(KeyDecoder, ExpectingRepliesLetsASequencePause) {
    // The times are made up from milliseconds and handed to the decoder, so the test does not
    // sleep and does not depend on the machine's speed.
    const auto at = [](int ms) { return Clock::time_point(std::chrono::milliseconds(ms)); };
    for (const bool expecting : {true, false}) {
        KeyDecoder decoder;
        decoder.expect_replies(expecting);
        decoder.push("\x1b[", at(0));
        std::vector<KeyEvent> events;
        // Takes out what the decoder can give at the stated time, until it has nothing ready.
        const auto take = [&](int ms) {
            while (auto e = decoder.next(at(ms))) events.push_back(*e);
        };
        // 50 ms have passed since the bracket and nothing has followed. Without expected replies
        // this ends the sequence here, and the rest of the reply then arrives as typed characters.
        take(50);
        for (const char c : std::string_view("?62;c")) {
            // The bytes come singly and the decoder is asked after each one, so it has to keep an
            // unfinished sequence across several calls.
            decoder.push(std::string(1, c), at(50));
            take(50);
        }
        const std::vector<KeyEvent> want =
            expecting ? std::vector<KeyEvent>{kind(KeyKind::DeviceAttributesReply)}
                      : std::vector<KeyEvent>{kind(KeyKind::Unrecognised), text("?"), text("6"),
                                              text("2"), text(";"), text("c")};
        EXPECT_EQ(describe(events), describe(want)) << expecting;
    }
}

// Bytes that come in one read (kept from an earlier prompt, or read past a
// paste's end marker) give the same keys as when they come one at a time:
// a sequence ends at its final byte, whatever follows it.
TEST(KeyDecoder, KeysReadTogetherEndAtTheirFinalByte) {
    const struct {
        std::string bytes;
        std::vector<KeyEvent> events;
    } cases[] = {
        {"\x1b[3~a", {kind(KeyKind::Delete), text("a")}},
        {"\x1b[3;5~a", {kind(KeyKind::CtrlDelete), text("a")}},
        {"\x1b[Da", {kind(KeyKind::Left), text("a")}},
        {"\x1b[1;5C\xC3\xA9", {kind(KeyKind::CtrlRight), text("\xC3\xA9")}},
        {"\xC3\xA9\x1b[3~", {text("\xC3\xA9"), kind(KeyKind::Delete)}},
    };
    for (const auto& c : cases) {
        KeyDecoder decoder;
        // Pushing and reading use the same instant, so no waiting time can run out. What ends each
        // sequence has to be its own final byte.
        decoder.push(c.bytes, {});
        std::vector<KeyEvent> events;
        while (auto e = decoder.next({})) events.push_back(*e);
        EXPECT_EQ(describe(events), describe(c.events)) << ::testing::PrintToString(c.bytes);
    }
}

// A paste is checked as UTF-8 in the pieces the reads bring it in. Cut in
// two at every byte (inside a character, inside the end marker), its text
// comes out whole and is called well-formed exactly when it is.
TEST(KeyDecoder, APasteIsCheckedWhereverItsReadsCutIt) {
    // The expected verdict is not written in the table; it comes from checking the whole clip at
    // once. A difference then means that cutting the input changed the result.
    const std::string clips[] = {
        "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x99\x82z",  // letters of two, three and four bytes
        "",
        "a\xFFz",                                 // a byte no character starts with
        "ab\xE6\x97",                             // a character the end marker cuts short
        "\xED\xA0\x80",                          // a surrogate
        "\xC3\xA9\xC3",                          // a good letter, then a lone lead byte
    };
    for (const std::string& clip : clips) {
        const std::string wire = "\x1b[200~" + clip + "\x1b[201~x";
        // Both ends are included: a cut at 0 or at the full length makes one of the two pushes
        // empty, which must change nothing.
        for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
            KeyDecoder decoder;
            decoder.push(std::string_view(wire).substr(0, cut), {});
            decoder.push(std::string_view(wire).substr(cut), {});
            const std::optional<KeyEvent> pasted = decoder.next({});
            ASSERT_TRUE(pasted);
            EXPECT_EQ(pasted->kind, KeyKind::Paste);
            EXPECT_EQ(pasted->text, clip) << cut;
            EXPECT_EQ(pasted->well_formed, render::is_well_formed_utf8(clip))
                << ::testing::PrintToString(clip) << " cut at " << cut;
            // The x behind the end marker must still come as a key, also when the cut cost the
            // decoder part of the marker in the first read.
            const std::optional<KeyEvent> after = decoder.next({});
            ASSERT_TRUE(after);
            EXPECT_EQ(after->text, "x");
        }
    }
}

// ---- Standard input ----------------------------------------------------------

// Puts the read end of a pipe on file descriptor 0 for the test's length.
class PipeOnStdin : public ::testing::Test {
protected:
    // The original descriptor 0 is duplicated first, as dup2 closes it when the pipe takes its
    // place. Descriptor 0 is then a second name for the read end, so the first name is closed, and
    // the test keeps just the write end.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin_, 0);
        ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        close(fds[0]);
        writer_ = fds[1];
    }
    // Putting the saved descriptor back on 0 also closes the pipe's read end there. The saved copy
    // is closed afterwards, as it is needed until then.
    void TearDown() override {
        close_writer();
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
    // Expects the pipe to take everything in one write. The assertion leaves just this helper when
    // it fails; the calling test goes on and has its own checks.
    void send(std::string_view bytes) {
        ASSERT_EQ(write(writer_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Can be called twice: a test closes the writer to end the input, and TearDown calls it again.
    // Without the reset to -1, the second call would close a number that may by then belong to
    // another file.
    void close_writer() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    // -1 means that there is no descriptor, for both fields.
    int saved_stdin_ = -1;
    int writer_ = -1;
};

// The terminal reads only what it is asked for: the rest stays in the
// queue for whoever reads next.
TEST_F(PipeOnStdin, ReadsWhatItIsAskedForThenReportsTheEndOfInput) {
    TtyTerminal terminal;
    // The deadline is now and the pipe is empty, so this must return at once and not block.
    EXPECT_EQ(terminal.wait(Clock::now()), WaitResult::Timeout);
    send("a\x1b[A\xE2\x82\xAC");
    EXPECT_EQ(terminal.wait(Clock::now() + std::chrono::seconds(1)), WaitResult::Ready);
    // Seven bytes: one for a, three for the arrow key and three for the euro sign. Reading one
    // leaves six.
    EXPECT_EQ(terminal.available(), 7u);
    EXPECT_EQ(terminal.read(1), "a");
    EXPECT_EQ(terminal.available(), 6u);
    KeyDecoder decoder;
    // Asking for more than is there gives what there is and does not wait for 64 bytes.
    decoder.push(terminal.read(64), Clock::now());
    std::vector<KeyEvent> events;
    while (auto e = decoder.next(Clock::now())) events.push_back(*e);
    EXPECT_EQ(describe(events), describe({kind(KeyKind::Up), text("\xE2\x82\xAC")}));
    close_writer();
    // With the last write end closed, the wait reports the end well before its deadline, and a
    // read after that throws.
    EXPECT_EQ(terminal.wait(Clock::now() + std::chrono::seconds(1)), WaitResult::HangUp);
    try {
        terminal.read(1);
        FAIL() << "no error at the end of input";
    } catch (const std::runtime_error& e) {
        // Tests that the message starts with "read": rfind with position 0 can match just at the
        // beginning.
        EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
    }
}

// Bytes kept by one prompt are read first by the next; an interrupt
// drops them with the terminal's queue.
TEST_F(PipeOnStdin, KeptBytesComeFirstAndADiscardDropsThemWithTheQueue) {
    send("queued");
    {
        // This terminal is gone before the next one is made, so the kept bytes have to live
        // outside the object.
        TtyTerminal terminal;
        terminal.keep_unread("kept");
    }
    TtyTerminal terminal;
    // Four kept bytes and six in the pipe are counted together.
    EXPECT_EQ(terminal.available(), 10u);
    // A read returns the kept bytes by themselves, although more were asked for and the pipe has
    // some. The pipe comes next, and its two bytes leave "eued" behind.
    EXPECT_EQ(terminal.read(64), "kept");
    EXPECT_EQ(terminal.read(2), "qu");
    terminal.keep_unread("again");
    terminal.discard_input();
    EXPECT_EQ(terminal.available(), 4u) << "a pipe has no queue to flush, only ours";
}


// ---- Undo history ----------------------------------------------------------

// A scene whose buffer records into its history; each change is one key's.
struct History {
    // The scene is built before recording starts, so the folding of its blocks is no step that
    // undo could take back. The buffer is given the address of the history beside it, so this
    // object has to stay in place while it is used.
    explicit History(std::string_view scene, std::size_t bound = undo_memory_bound)
        : buffer(parse(scene)), history(bound) {
        buffer.record_into(&history);
    }

    // Wraps one edit as the editor does for one key: begin gets the cursor before it, end the
    // cursor after it. The typed bytes are handed over as well, since the grouping into words
    // looks at them. Time then moves on by 50 ms, too little to count as a pause, so tests that
    // want one add undo_pause themselves.
    template <typename Edit>
    void change(EditKind kind, Edit edit, std::string_view typed = {}) {
        history.begin(kind, buffer.cursor(), now, typed);
        edit(buffer);
        history.end(buffer.cursor());
        now += std::chrono::milliseconds(50);
    }
    // Replaces [at, at + size) as a paste does.
    void paste(EditKind kind, std::size_t at, std::size_t size, std::string_view text) {
        // Size 0 inserts without removing anything. The text goes through paste_over, so a long
        // one is folded into a block of its own.
        change(kind, [&](EditBuffer& b) { paste_over(b, {at, at + size}, std::string(text)); });
    }
    // Each byte is a key of its own, which suits ASCII alone: the bytes of a longer character
    // would be inserted one by one, and each would be stored as U+FFFD.
    void type(std::string_view keys) {
        for (char c : keys) {
            const std::string_view key(&c, 1);
            change(EditKind::Typing, [&](EditBuffer& b) { insert_at_cursor(b, key); }, key);
        }
    }
    void backspace(int times) {
        for (int i = 0; i < times; ++i) change(EditKind::Backspace, delete_back);
    }
    // A key that changes nothing, such as a cursor step.
    void still_key() {
        // Goes through begin and end like any key but leaves the buffer alone. It adds no step,
        // yet it ends a run of typing.
        change(EditKind::Other, [](EditBuffer&) {});
    }
    // The scene after each undo, until there is nothing left to undo.
    std::vector<std::string> undo_all() {
        // Uses up the undo steps, so a test calls it last. The first scene is the one before the
        // newest step, and the last is the scene from the start, as far as the history reaches.
        std::vector<std::string> scenes;
        while (buffer.undo()) scenes.push_back(notation(buffer));
        return scenes;
    }

    EditBuffer buffer;
    UndoHistory history;
    // A made-up time that moves just when a change or a test moves it, so the pauses are exact.
    UndoClock::time_point now{};
};

using Scenes = std::vector<std::string>;

// A space ends its word's step and belongs to it, so "hello wide world" is undone as "world",
// "wide " and "hello ". A line feed does the same. A pause or a key that changes nothing splits
// even a single word, as "ab" and "cd" show.
TEST(UndoGrouping, TypingIsOneStepPerWordAndPerPause) {
    History words("|");
    words.type("hello wide world");
    EXPECT_EQ(words.undo_all(), (Scenes{"hello wide |", "hello |", "|"}));

    History paused("x|");
    paused.type("ab");
    paused.now += undo_pause;
    paused.type("cd");
    EXPECT_EQ(paused.undo_all(), (Scenes{"xab|", "x|"}));

    History moved("|");
    moved.type("ab");
    moved.still_key();
    moved.type("cd");
    EXPECT_EQ(moved.undo_all(), (Scenes{"ab|", "|"}));

    History lines("|");
    lines.type("one\ntwo");
    EXPECT_EQ(lines.undo_all(), (Scenes{"one\n|", "|"}));
}

// Five backspaces from "abc def" leave "ab" and are undone together, while the X typed after them
// is a step of its own. Pastes are not joined even when they follow directly: the second one goes
// in at 7, right behind the six bytes of the first.
TEST(UndoGrouping, DeletionRunsPastesAndLandingsAreOneStepEach) {
    History backspaces("abc def|");
    backspaces.backspace(5);
    backspaces.type("X");
    EXPECT_EQ(backspaces.undo_all(), (Scenes{"ab|", "abc def|"}));

    History pastes("a|b");
    pastes.paste(EditKind::Other, 1, 0, "PASTED");
    pastes.paste(EditKind::Other, 7, 0, "MORE");
    EXPECT_EQ(pastes.undo_all(), (Scenes{"aPASTED|b", "a|b"}));

    // Ctrl+V: its placeholder and the text that lands on it are one step.
    const Cover loading{std::string(loading_label), true};
    // Puts five bytes at the cursor under a loading cover. The landing calls therefore replace
    // five bytes from where the cursor was.
    const auto placeholder = [&](EditBuffer& b) {
        b.replace({b.cursor(), b.cursor()}, "[...]", loading);
    };
    History ctrl_v("a|");
    ctrl_v.change(EditKind::Placeholder, placeholder);
    // Another key may come while the text is on its way; it must not separate the placeholder from
    // its landing.
    ctrl_v.still_key();
    ctrl_v.paste(EditKind::Landing, 1, 5, "clip");
    EXPECT_EQ(ctrl_v.undo_all(), (Scenes{"a|"}));

    // A failed fetch takes its placeholder away: nothing is left to undo.
    History failed("a|");
    failed.change(EditKind::Placeholder, placeholder);
    failed.paste(EditKind::Landing, 1, 5, "");
    EXPECT_EQ(failed.history.undo_steps(), 0u);

    // "/clip" typed and covered by its loading block, then its paste: undo
    // gives back the typed command.
    History command("|");
    command.type("/clip");
    // The bytes are replaced by themselves, so just the cover is new. The landing then replaces
    // the same five bytes, and the first undo has to give back the typed command without its
    // loading block.
    command.change(EditKind::Typing, [&](EditBuffer& b) { b.replace({0, 5}, "/clip", loading); });
    command.paste(EditKind::Landing, 0, 5, "clip text");
    EXPECT_EQ(command.undo_all(), (Scenes{"/clip|", "|"}));
}

// The notation does not show labels, so they are compared by hand on the way back and forth. The
// second change removes a block entirely, and undo has to restore its bytes, its range and its
// label.
TEST(UndoHistory, GivesBackBlocksWithTheirLabelsAndRedoesThem) {
    const std::string long_paste(200, 'p');
    History h("ab{cd}|ef");
    // Offset 6 is the end of the text, behind the cursor at 4, so the cursor does not move.
    h.paste(EditKind::Other, 6, 0, long_paste);  // folded into a block of its own
    const Blocks pasted = h.buffer.blocks();
    h.change(EditKind::Other, [](EditBuffer& b) { b.replace({2, 4}, ""); });
    // A copy of the final state, for comparison once both redos are done.
    const EditBuffer edited = h.buffer;
    ASSERT_EQ(h.buffer.blocks().size(), 1u);

    EXPECT_TRUE(h.buffer.undo());
    ASSERT_EQ(h.buffer.blocks().size(), 2u);
    EXPECT_EQ(h.buffer.blocks()[1].label, pasted[1].label);
    // The removal had pulled the cursor back to 2; undo returns it to where it stood before.
    EXPECT_EQ(h.buffer.cursor(), 4u);
    EXPECT_TRUE(h.buffer.undo());
    EXPECT_EQ(notation(h.buffer), "ab{cd}|ef");
    EXPECT_EQ(h.buffer.blocks()[0].label, "[L]");

    EXPECT_TRUE(h.buffer.redo());
    EXPECT_TRUE(h.buffer.redo());
    // Two steps were undone, so a third redo has nothing to do and says so.
    EXPECT_FALSE(h.buffer.redo());
    EXPECT_EQ(notation(h.buffer), notation(edited));
    EXPECT_EQ(h.buffer.blocks()[0].label, edited.blocks()[0].label);
}

// Opening a block removes the fold and keeps the bytes, with the cursor at their start. Between
// two blocks the one before the cursor is opened. Without a block at the cursor, nothing changes.
TEST(UndoHistory, OpeningABlockIsAStepThatFoldsItBack) {
    run_cases({
        {"the block before the cursor", open_block, "x{abc}|y", "x|abcy"},
        {"the block after the cursor", open_block, "x|{abc}y", "x|abcy"},
        {"the one before first", open_block, "{ab}|{cd}", "|ab{cd}"},
        {"no block next to the cursor", open_block, "{ab}c|d{e}", "{ab}c|d{e}"},
    });
    History h("x{abc}|y");
    h.change(EditKind::Other, open_block);
    EXPECT_EQ(notation(h.buffer), "x|abcy");
    // Although the text was the same on both sides, the change is a step, and undo brings back
    // both the fold and the cursor.
    EXPECT_EQ(h.undo_all(), (Scenes{"x{abc}|y"}));
}

// "one two" makes two steps, and undoing the second leaves one that could be redone. Typing the 2
// drops it, as it was made on a text that no longer exists. The undos after that pass through "one
// " and not through "one two".
TEST(UndoHistory, ANewChangeAfterUndoDropsTheRedoSteps) {
    History h("|");
    h.type("one two");
    ASSERT_TRUE(h.buffer.undo());
    h.now += undo_pause;
    h.type("2");
    EXPECT_EQ(h.history.redo_steps(), 0u);
    EXPECT_FALSE(h.buffer.redo());
    EXPECT_EQ(h.undo_all(), (Scenes{"one |", "|"}));
}

TEST(UndoHistory, KeepsWithinItsBoundByDroppingTheOldestSteps) {
    constexpr std::size_t bound = 4096;
    History h("|", bound);
    for (int i = 0; i < 100; ++i) {
        // Each paste is a step of its own, so without the bound there would be a hundred of them.
        h.paste(EditKind::Other, h.buffer.cursor(), 0, "word ");
        EXPECT_LE(h.history.kept_bytes(), bound);
    }
    const std::size_t steps = h.history.undo_steps();
    // At least two steps show that the history does not throw away more than it must, and fewer
    // than a hundred show that old ones were dropped.
    EXPECT_GT(steps, 1u);
    EXPECT_LT(steps, 100u);
    // The newest step stays even when it alone is over the bound.
    const std::string big(2 * bound, 'x');
    // The next two changes put in 8192 bytes and delete them again. To undo the deletion the
    // history has to keep those bytes, twice its bound, so it drops the other steps and holds on
    // to this one.
    h.change(EditKind::Other, [&](EditBuffer& b) { b.replace({0, b.text().size()}, big); });
    h.change(EditKind::Other, [](EditBuffer& b) { b.replace({0, b.text().size()}, ""); });
    EXPECT_EQ(h.history.undo_steps(), 1u);
    EXPECT_TRUE(h.buffer.undo());
    EXPECT_EQ(h.buffer.text(), big);
}

// A step that keeps no bytes (a character typed after a pause, whose text is
// in the buffer) still costs the history its record: many of them stay
// within the bound too.
TEST(UndoHistory, ManyTinyStepsStayWithinTheBound) {
    constexpr std::size_t bound = 4096;
    constexpr int steps = 5000;
    History h("|", bound);
    for (int i = 0; i < steps; ++i) {
        // The pause makes each x a step of its own, so grouping cannot keep the number of steps
        // small.
        h.now += undo_pause;
        h.type("x");
        ASSERT_LE(h.history.kept_bytes(), bound) << "after " << i + 1 << " steps";
    }
    EXPECT_GT(h.history.undo_steps(), 1u);
    // Even a step without bytes costs its record, so no more steps can remain than records fit
    // into the bound.
    EXPECT_LT(h.history.undo_steps(), bound / sizeof(UndoStep) + 1);
    // Each undo takes back one of the newest characters.
    ASSERT_TRUE(h.buffer.undo());
    // 5000 characters were typed, and the one undo above leaves 4999. Dropping old steps did not
    // touch the text itself.
    EXPECT_EQ(h.buffer.text(), std::string(steps - 1, 'x'));
}

// The text with its blocks marked and labelled, the cursor aside.
std::string text_and_blocks(const EditBuffer& buffer) {
    std::string out(buffer.text());
    const Blocks& blocks = buffer.blocks();
    // Goes from the last block to the first, and in each one from its end to its start, because an
    // insertion moves the offsets behind it. A block [1, 3) in "abcd" with the label [L] gives
    // "a{bc}[L]d".
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        out.insert(it->end(), "}" + it->label);
        out.insert(it->start, "{");
    }
    return out;
}

// Blocks sorted, apart, not empty and within the text.
bool blocks_apart(const EditBuffer& buffer) {
    // Touching blocks are allowed: the end of one may equal the start of the next, but not pass
    // it.
    const Blocks& blocks = buffer.blocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].length == 0 || blocks[i].end() > buffer.text().size()) return false;
        if (i + 1 < blocks.size() && blocks[i].end() > blocks[i + 1].start) return false;
    }
    return true;
}

// The delta's coordinate rule on random changes of random texts with
// blocks: each undo and redo gives back the other side exactly, and the
// change it reports covers every byte that differs, with the text after it
// moved by the difference of the two sides, as to_absent and to_present say.
TEST(UndoDelta, SwapsFollowTheOneCoordinateRule) {
    std::mt19937 random(7);
    // Here n itself can come up, as both bounds are included. So below(size) may give the end of
    // the text, and below(4) reaches each of the five pieces.
    const auto below = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n)(random);
    };
    const std::string pieces[] = {"a", "bc ", "\n", "\xC3\xA9", "word word "};
    for (int round = 0; round < 3000; ++round) {
        History h("|");
        for (std::size_t steps = below(6); steps > 0; --steps) {
            const std::size_t size = h.buffer.text().size();
            // The range covers at most four bytes and does not pass the end of the text.
            const std::size_t a = below(size), b = a + below(std::min<std::size_t>(size - a, 4));
            std::string bytes;
            for (std::size_t n = below(3); n > 0; --n) bytes += pieces[below(4)];
            std::optional<Cover> cover;
            // A cover never goes inside a block: the editor pastes only where
            // the cursor can be.
            const auto inside = [&h](std::size_t p) {
                for (const PasteBlock& block : h.buffer.blocks()) {
                    // Strictly inside: an offset at a block's edge is one where the cursor can
                    // stand.
                    if (block.start < p && p < block.end()) return true;
                }
                return false;
            };
            if (below(2) == 0 && !bytes.empty() && !inside(a) && !inside(b)) {
                // The step's number in the label makes the labels of a round differ, so a label
                // given back to the wrong block shows up.
                cover = Cover{"<" + std::to_string(steps) + ">", false};
            }
            h.change(EditKind::Other, [&](EditBuffer& buf) { buf.replace({a, b}, bytes, cover); });
            ASSERT_TRUE(blocks_apart(h.buffer)) << text_and_blocks(h.buffer);
        }
        // Drops what the building of the text has reported, so the first change taken below
        // belongs to the first undo alone.
        static_cast<void>(h.buffer.take_change());
        // The states from the newest to the oldest, each undo adding one. The marked form is for
        // comparing states, the plain texts for the reported offsets, which count text bytes.
        std::vector<std::string> sides{text_and_blocks(h.buffer)};
        std::vector<std::string> texts{std::string(h.buffer.text())};
        while (h.buffer.undo()) {
            ASSERT_TRUE(blocks_apart(h.buffer)) << text_and_blocks(h.buffer);
            sides.push_back(text_and_blocks(h.buffer));
            texts.emplace_back(h.buffer.text());
            // Both references are taken after the new text was added, since growing the vector
            // could move its elements.
            const std::string& before = texts[texts.size() - 2];
            const std::string& after = texts.back();
            const std::optional<render::TextChange> change = h.buffer.take_change();
            ASSERT_TRUE(change);
            // Checked first, as the substr calls below would throw for an offset past the end.
            ASSERT_LE(change->at + change->removed, before.size());
            ASSERT_EQ(before.size() - change->removed + change->inserted, after.size());
            // The parts before and after the reported change must be equal, the latter after the
            // shift by inserted minus removed. So no differing byte lies outside the change; it
            // may cover more than strictly differs.
            EXPECT_EQ(before.substr(0, change->at), after.substr(0, change->at));
            EXPECT_EQ(before.substr(change->at + change->removed),
                      after.substr(change->at + change->inserted));
        }
        // Goes back from the oldest state to the newest, which is at 0. When there was nothing to
        // undo, the list holds a single state and the loop does not run.
        for (std::size_t i = sides.size() - 1; i > 0; --i) {
            ASSERT_TRUE(h.buffer.redo());
            EXPECT_EQ(text_and_blocks(h.buffer), sides[i - 1]) << "round " << round;
        }
        EXPECT_FALSE(h.buffer.redo());
    }
}

}  // namespace
}  // namespace input
