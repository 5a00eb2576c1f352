// Tests of the text engine: UTF-8 decoding, clusters and widths, layout,
// the redraw's bytes and writes, and the collapsed-paste label.
#include "render/render.h"
#include "render/incremental.h"
#include "tests/cpp/utf8_locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace render;

namespace {

// ---- UTF-8 and display width -------------------------------------------

TEST(DecodeUtf8, GivesEveryByteSequenceADefinedResult) {
    // An invalid result still has a byte_count of 1 and a code point of 0, so a loop that adds
    // byte_count to its position moves on over bad bytes too. A pos at or past the end is allowed
    // and gives the same invalid result.
    struct Case {
        std::string text;
        std::size_t pos;
        bool valid;
        std::uint32_t code_point;
        std::size_t byte_count;
    };
    // The decoder checks only the lead byte's form and the continuation bytes, not the value they
    // give. E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC, and F7 BF BF BF gives 0x1FFFFF by the
    // same sum. Callers that need strict UTF-8 have to ask is_well_formed_utf8 or go through
    // repair_utf8.
    const Case cases[] = {
        {"A", 0, true, 0x41, 1},
        {"\xC3\xA9", 0, true, 0xE9, 2},
        {"x\xE2\x82\xAC", 1, true, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, true, 0x1F600, 4},
        {"\xC0\x80", 0, true, 0, 2},                  // overlong form accepted
        {"\xF7\xBF\xBF\xBF", 0, true, 0x1FFFFF, 4},   // beyond U+10FFFF accepted
        {"\xED\xA0\x80", 0, true, 0xD800, 3},         // surrogate accepted
        {"\x80", 0, false, 0, 1},                     // lone continuation byte
        {"\xF8\x80\x80\x80", 0, false, 0, 1},
        {"\xFF", 0, false, 0, 1},
        {"\xE2\x82", 0, false, 0, 1},                 // cut off by the end
        {"\xE2(\xAC", 0, false, 0, 1},                // not a continuation byte
        {"A", 1, false, 0, 1},                        // at the end
        {"A", 7, false, 0, 1},                        // past the end
    };
    for (const Case& c : cases) {
        const Utf8Char got = decode_utf8_at(c.text, c.pos);
        SCOPED_TRACE(::testing::PrintToString(c.text) + " at " + std::to_string(c.pos));
        EXPECT_EQ(got.valid, c.valid);
        EXPECT_EQ(got.code_point, c.code_point);
        EXPECT_EQ(got.byte_count, c.byte_count);
    }
}

// The values sit on the edges of ranges, where an off-by-one in the table would show: 0x0300 and
// 0x036F are extenders while 0x02FF and 0x0370 are not, and likewise 0x1F3FB to 0x1F3FF between
// 0x1F3FA and 0x1F400.
TEST(GraphemeExtend, HonoursTheTableBoundaries) {
    const char32_t extenders[] = {0x0300, 0x036F, 0x05BF, 0x0D81, 0x0F99, 0x0FBC,
                                  0x20FF, 0xFE0F, 0x1F3FB, 0x1F3FF, 0xE0100, 0xE01EF};
    // The joiner 0x200D is not an extender, because next_grapheme has to treat it differently: a
    // joiner also draws in the character after it. 0x1FFFFF lies beyond Unicode but decode_utf8_at
    // can return it, so the lookup must answer for it too.
    const char32_t others[] = {0x0000, 0x0041, 0x02FF, 0x0370, 0x05BE, 0x0AFA,
                               0x0B55, 0x0EBA, 0x200D, 0xFE10, 0x1F3FA, 0x1F400,
                               0xE00FF, 0xE01F0, 0x10FFFF, 0x1FFFFF};
    for (char32_t cp : extenders) EXPECT_TRUE(is_grapheme_extend(cp)) << std::hex << cp;
    for (char32_t cp : others) EXPECT_FALSE(is_grapheme_extend(cp)) << std::hex << cp;
}

// The result is a byte offset, not a length. It is greater than pos while pos is inside the text,
// and the text's size once pos is at or past the end, so a loop that sets pos to the result ends.
TEST(NextGrapheme, FindsTheEndOfEachCluster) {
    const std::string ri_d = "\xF0\x9F\x87\xA9", ri_e = "\xF0\x9F\x87\xAA";
    const std::string zwj = "\xE2\x80\x8D", acute = "\xCC\x81";
    const std::string person = "\xF0\x9F\x91\xA8";
    struct Case {
        const char* name;
        std::string text;
        std::size_t pos;
        std::size_t expected;
    };
    // Regional indicators pair up from pos on, so of three the first two make a cluster of 8 bytes
    // and the third stands alone from 8 to 12. A joiner takes in one valid character and its
    // marks: A, joiner, B and acute are 1 + 3 + 1 + 2 = 7 bytes. With nothing valid after it, the
    // cluster ends at the joiner.
    const Case cases[] = {
        {"crlf then mark: mark not attached", "\r\n" + acute, 0, 2},
        {"cr then mark", "\r" + acute, 0, 3},
        {"line feed takes a mark", "\n" + acute, 0, 3},
        {"three regional indicators", ri_d + ri_e + ri_d, 0, 8},
        {"third regional indicator alone", ri_d + ri_e + ri_d, 8, 12},
        {"regional indicator with a mark", ri_d + acute, 0, 6},
        {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 0, 8},
        {"heart with variation selector", "\xE2\x9D\xA4\xEF\xB8\x8F!", 0, 6},
        {"family of three", person + zwj + person + zwj + person + "x", 0, 18},
        {"joiner, then mark after joined char", "A" + zwj + "B" + acute + "C", 0, 7},
        {"double joiner stops after the second", "A" + zwj + zwj + "B", 0, 7},
        {"joiner at the end", "A" + zwj, 0, 4},
        {"joiner before an invalid byte", "A" + zwj + "\xFF", 0, 4},
        {"joiner before a cut-off sequence", "A" + zwj + "\xE2\x82", 0, 4},
        {"lone continuation byte", "\x80" + acute, 0, 1},
        {"cut-off lead byte", "\xE2\x82", 0, 1},
        {"0xFF", "\xFF\xFF", 0, 1},
        {"a mark as the base takes marks", acute + acute + "a", 0, 4},
        {"mark cut off after the base", "e\xCC", 0, 1},
        {"at the end", "ab", 2, 2},
        {"past the end", "ab", 9, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_grapheme(c.text, c.pos), c.expected) << c.name;
}

TEST(GraphemeWidth, IsTheWidestCharacterOfTheCluster) {
    struct Case {
        const char* name;
        std::string text;
        int expected;
    };
    // Taking the widest character instead of a sum keeps an ideograph with two marks at 2 cells. A
    // byte that decodes to nothing valid still counts 1 cell, since it is copied to the screen,
    // while line ends, DEL and an encoded zero count 0.
    const Case cases[] = {
        {"empty", "", 0},
        {"letter", "a", 1},
        {"e with acute", "e\xCC\x81", 1},
        {"ideograph", "\xE5\xA5\xBD", 2},
        {"ideograph with marks", "\xE5\xA5\xBD\xCC\x81\xCC\x81", 2},
        {"lone mark", "\xCC\x81", 0},
        {"crlf", "\r\n", 0},
        {"DEL", "\x7F", 0},
        {"C1 control is unprintable", "\xC2\x85", 1},
        {"invalid byte", "\xFF", 1},
        {"continuation byte", "\x80", 1},
        {"cut-off lead", "\xE2\x82", 1},
        {"encoded zero", "\xC0\x80", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grapheme_width(c.text, 0, c.text.size()), c.expected) << c.name;
    // Bounds past the text count one cell per missing byte, never read it.
    EXPECT_EQ(grapheme_width("a", 0, 5), 1);
}

// The extent of the repair is counted from the repaired text itself.
void expect_extent_of_repair(const std::string& bytes, const char* name) {
    const std::string repaired = repair_utf8(bytes);
    Utf8Extent counted;
    // The repaired text decodes without an invalid result, so each step of this loop is one code
    // point, and a replacement character counts as one like any other.
    for (std::size_t pos = 0; pos < repaired.size(); ++counted.code_points) {
        const Utf8Char c = decode_utf8_at(repaired, pos);
        // The highest code point is never expected below 0x7F for a text that has characters: "ab"
        // gives 0x7F, not 0x62. A caller can therefore tell ASCII from the rest by it, but can't
        // learn the largest ASCII character.
        counted.highest = std::max<char32_t>(counted.highest, std::max<char32_t>(c.code_point, 0x7F));
        pos += c.byte_count;
    }
    const Utf8Extent extent = repaired_utf8_extent(bytes);
    EXPECT_EQ(extent.code_points, counted.code_points) << name;
    // An empty text has no character to lift the value to 0x7F, so 0 is expected for it.
    EXPECT_EQ(extent.highest, repaired.empty() ? 0 : counted.highest) << name;
}

// Cutting the bytes read so far where utf8_cut_point says, whatever comes
// after, repairs to the same text, and leaves at most three bytes over.
void expect_cuts_keep_repair(const std::string& bytes, const char* name) {
    const std::string whole = repair_utf8(bytes);
    // Each prefix is tried, the empty one and the whole included, so the cut is asked for inside
    // each multi-byte sequence as well as between characters.
    for (std::size_t read = 0; read <= bytes.size(); ++read) {
        const std::size_t cut = utf8_cut_point(std::string_view(bytes).substr(0, read));
        EXPECT_LE(cut, read) << name;
        // A sequence still waiting for bytes has at most three of its four, which bounds what a
        // reader must carry over to its next read. After E2 82 the cut lies before E2 and leaves
        // two bytes.
        EXPECT_LE(read - cut, 3U) << name;
        // Repairing the two sides apart must equal repairing them together. A cut between E2 82
        // and AC would break this: the left side would end in one replacement character and the
        // right side begin with another, where the whole has a single euro sign.
        EXPECT_EQ(repair_utf8(bytes.substr(0, cut)) + repair_utf8(bytes.substr(cut)), whole)
            << name << " read " << read;
    }
}

// Each case also holds for Python's decoding with errors="replace".
TEST(RepairUtf8, ReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // One replacement character stands for the longest start of a valid sequence, or for one byte
    // when there is none. F1 80 80 is cut short by E1 and gives one; E0 80 AF gives three, since
    // 80 can't follow E0. Some literals are split, as before "b", because a hex escape would
    // swallow the letter as one more digit.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii with a zero byte", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"the edges of each form", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"the example of the Unicode standard",
         "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"overlong two bytes", "\xC0\xAF", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"overlong four bytes", "\xF0\x80\x80\xAF", r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"bytes that never start a sequence", "\xF5\xFF\xC1", r + r + r},
        {"cut off by the end", "x\xF0\x9F\x98", "x" + r},
        {"cut off by a letter", "\xE2\x82(", r + "("},
        {"stray continuation after a whole character", "\xF0\x9F\x98\x80\x80",
         "\xF0\x9F\x98\x80" + r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repair_utf8(c.bytes), c.expected) << c.name;
        // Well formed means that repair changes nothing, so the expected text of a case serves
        // both functions and they can't drift apart unnoticed.
        EXPECT_EQ(is_well_formed_utf8(c.bytes), c.expected == c.bytes) << c.name;
        expect_extent_of_repair(c.bytes, c.name);
        // The letter and the euro sign added here give the cuts something to follow the case's own
        // bytes, so a case that ends in an unfinished sequence is also tried with a byte that
        // can't complete it.
        expect_cuts_keep_repair(c.bytes + "z\xE2\x82\xAC", c.name);
        // The same after a run of ASCII long enough to be skipped by words.
        const std::string run(13, 'a');
        EXPECT_EQ(repair_utf8(run + c.bytes), run + c.expected) << c.name;
        EXPECT_EQ(is_well_formed_utf8(run + c.bytes), c.expected == c.bytes) << c.name;
    }
}

// ---- Screen layout -----------------------------------------------------


constexpr std::size_t kAtEnd = std::string::npos;

// The cursor is a byte offset into text, without the prompt, and npos puts it after the last byte.
// Rows count from 0 but columns from 1, so after "klm" at a row's start the column is 4. The width
// comes last so that cases laid out at 10 cells can leave it out.
struct LayoutCase {
    const char* name;
    std::string prompt;
    std::string text;
    std::size_t cursor;
    std::vector<std::string> rows;
    std::size_t cursor_row;
    std::size_t cursor_col;
    int width = 10;
};

void expect_layouts(const std::vector<LayoutCase>& cases) {
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame frame = layout_frame(c.prompt, c.text, c.cursor, c.width);
        EXPECT_EQ(frame.rows, c.rows);
        EXPECT_EQ(frame.cursor_row, c.cursor_row);
        EXPECT_EQ(frame.cursor_col, c.cursor_col);
    }
}

TEST(Layout, WrapsWordsAndCutsLongWords) {
    const std::string wide = "\xE5\xA5\xBD";
    // A row that overflows is cut at its last space, which is dropped: "ab cdefghijklmno" becomes
    // "ab" and then blocks of ten. A space in the prompt is no such place, so "ab cdefg" stays
    // whole and "hijk" is cut after "hi". A cluster of two cells moves on when only column 10 is
    // free, even if it begins with a narrow letter.
    expect_layouts({
        {"word wrap at the last space", "", "aaaa bbbb cccc", kAtEnd,
         {"aaaa bbbb", "cccc"}, 1, 5},
        {"hard wrap", "", "abcdefghijklm", kAtEnd, {"abcdefghij", "klm"}, 1, 4},
        {"word after a space longer than the row", "", "ab cdefghijklmno", kAtEnd,
         {"ab", "cdefghijkl", "mno"}, 2, 4},
        {"two cells do not start in the last column", "", "abcdefghi" + wide, kAtEnd,
         {"abcdefghi", wide}, 1, 3},
        {"ascii joined to a wide char is one two-cell cluster", "",
         "abcdefghia\xE2\x80\x8D" + wide, kAtEnd, {"abcdefghi", "a\xE2\x80\x8D" + wide}, 1, 3},
        {"mark after the last ascii of a full row", "", "abcdefghij" "e\xCC\x81", kAtEnd,
         {"abcdefghij", "e\xCC\x81"}, 1, 2},
        {"text goes on after the prompt without its spaces", "ab cdefg", "hijk", kAtEnd,
         {"ab cdefghi", "jk"}, 1, 3},
        {"line feed and carriage returns", "", "a\nb\r\nc\rd", kAtEnd,
         {"a", "b", "c", "d"}, 3, 2},
        {"wide text at width 80", "", std::string(79, 'x') + wide, kAtEnd,
         {std::string(79, 'x'), wide}, 1, 3, 80},
    });
}

// The row breaks at its last space wherever that falls among the row's
// bytes, an earlier space before it or not.
TEST(Layout, WrapsAtTheLastSpaceAtEveryOffset) {
    // With the head "x " and 37 letters the first part ends in column 39 and the space takes
    // column 40, the last one. That is the furthest a space can lie and still belong to the first
    // row.
    for (std::size_t k = 0; k < 38; ++k) {
        for (const std::string head : {"", "x "}) {
            SCOPED_TRACE(head + std::to_string(k));
            const std::string first = head + std::string(k, 'a');
            const std::string text = first + " " + std::string(20, 'b');
            const Frame frame = layout_frame("", text, kAtEnd, 40);
            // With no head, 19 letters, the space and 20 more fill exactly 40 cells and stay on
            // one row; with 20 letters the text has 41 and breaks. The space inside the head must
            // not be chosen, as a later one exists.
            const std::vector<std::string> rows =
                text.size() <= 40 ? std::vector<std::string>{text}
                                  : std::vector<std::string>{first, std::string(20, 'b')};
            EXPECT_EQ(frame.rows, rows);
        }
    }
}

// One byte that is not printable ASCII, anywhere in a run of letters that
// the scans read sixteen and eight bytes at a time, at widths that cut the
// run before, inside and after a block of either.
TEST(Layout, AByteThatIsNotPrintableEndsTheRunWhereverItIs) {
    // byte is what the text holds and drawn is what the row must show. Control bytes turn into a
    // question mark of one cell; the two encoded letters are copied, the second of them two cells
    // wide.
    const struct {
        std::string byte;
        std::string drawn;
    } odd[] = {{"\x01", "?"}, {"\x1f", "?"}, {"\x7f", "?"}, {"\xC3\xA9", "\xC3\xA9"},
               {"\xE6\x97\xA5", "\xE6\x97\xA5"}};
    for (const auto& o : odd) {
        const int cells = o.drawn == "\xE6\x97\xA5" ? 2 : 1;
        for (std::size_t k = 0; k < 40; ++k) {
            const std::string text = std::string(k, 'a') + o.byte + std::string(39 - k, 'b');
            // The widths lie just around a block of sixteen (15, 16, 17), below a block of eight
            // (7), at one block of each (24) and one past two blocks of sixteen (33).
            for (const int width : {7, 15, 16, 17, 24, 33}) {
                SCOPED_TRACE(::testing::PrintToString(o.byte) + " at " + std::to_string(k) +
                             ", width " + std::to_string(width));
                // No space: the row is cut where the next character no longer fits.
                std::vector<std::string> rows(1);
                int column = 0;
                // Here column counts the cells used, from 0. At width 7 with six letters placed,
                // the two-cell character gives 6 + 2 > 7, so it opens a new row and the row before
                // stays one cell short.
                const auto put = [&](const std::string& drawn, int w) {
                    if (column + w > width) {
                        rows.emplace_back();
                        column = 0;
                    }
                    rows.back() += drawn;
                    column += w;
                };
                for (std::size_t i = 0; i < k; ++i) put("a", 1);
                put(o.drawn, cells);
                for (std::size_t i = k; i < 39; ++i) put("b", 1);
                EXPECT_EQ(layout_frame("", text, kAtEnd, width).rows, rows);
            }
        }
    }
}

// Letters of Latin, Hebrew and the ideographs, marks, joiners and selectors
// in any order, without spaces or emoji: the rows hold whole clusters, each
// as wide as grapheme_width says, cut where the next one no longer fits.
TEST(Layout, LettersAndWhatJoinThemWrapAsWholeClusters) {
    // The pieces include both neighbours of the marks' block: U+02FF, a letter-like sign just
    // below it, and U+036F, the last mark in it. A shortcut in the layout that takes ranges of
    // code points as plain letters would go wrong there first.
    const char* const pieces[] = {
        "a", "\xC3\x80", "\xC3\xA9", "\xCB\xBF", "\xC2\xBF", "\xCC\x81", "\xCD\xAF",
        "\xE4\x80\x80", "\xE4\xB8\xAD", "\xE9\xBF\xBF", "\xE3\x81\x82", "\xE2\x80\x8D",
        "\xEF\xB8\x8F", "\xD7\x91", "\xD6\xB0"};
    // The seed is fixed, so each run makes the same texts and a round number in a failure message
    // names a case that can be had again.
    std::uint64_t state = 11;
    // Gives a number from 0 to n - 1, so n must not be 0. The state wraps at 64 bits as unsigned
    // arithmetic does, and the top 31 bits are used because the low bits of such a generator
    // repeat after short periods.
    const auto below = [&](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % n;
    };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (std::size_t k = 0, n = 1 + below(12); k < n; ++k) text += pieces[below(std::size(pieces))];
        // The width is 3 to 6, so a cluster of two cells fits on an empty row and the model below
        // never has to split one.
        const int width = 3 + static_cast<int>(below(4));
        std::vector<std::string> rows{""};
        int column = 1;
        for (std::size_t p = 0; p < text.size();) {
            const std::size_t next = next_grapheme(text, p);
            const int w = grapheme_width(text, p, next);
            // column is the next free column, from 1, hence the minus one. A cluster without width
            // stays on a full row: at width 6 and column 7 the test is 6 > 6, so a mark doesn't
            // open a row of its own.
            if (column + w - 1 > width) {
                rows.emplace_back();
                column = 1;
            }
            rows.back() += text.substr(p, next - p);
            column += w;
            p = next;
        }
        EXPECT_EQ(layout_frame("", text, kAtEnd, width).rows, rows) << round;
        // Stops at the first text that differs, so the output isn't buried under the failures of
        // later rounds.
        if (HasFailure()) return;
    }
}

// A style in force where a row wraps is closed with a reset at the row's end and set again at the
// start of the next, so each row can be redrawn alone. The sequences are copied into the row but
// take no cells: after "cccc" the column is 5 with or without colour.
TEST(Layout, CarriesColoursAcrossWrappedRows) {
    // The parameters are read one by one, so 38;5;31 leaves red in force while 38;5;208 leaves
    // nothing. An escape that doesn't begin a proper sequence is drawn as a question mark and the
    // bytes after it as text. When a word moves down, its row begins with the style that held at
    // the dropped space, not with the one in force at the row's end.
    expect_layouts({
        {"bold red is reset and restored", "", "\x1b[1;31maaaa bbbb cccc", kAtEnd,
         {"\x1b[1;31maaaa bbbb\x1b[0m", "\x1b[1;31mcccc"}, 1, 5},
        {"parameter 0 clears", "", "\x1b[1m\x1b[0maaaa bbbb cccc", kAtEnd,
         {"\x1b[1m\x1b[0maaaa bbbb", "cccc"}, 1, 5},
        {"no parameters clear", "", "\x1b[2;31m\x1b[maaaa bbbb cccc", kAtEnd,
         {"\x1b[2;31m\x1b[maaaa bbbb", "cccc"}, 1, 5},
        {"256-colour setting is not tracked", "", "\x1b[38;5;208maaaa bbbb cccc", kAtEnd,
         {"\x1b[38;5;208maaaa bbbb", "cccc"}, 1, 5},
        {"fields after 38 count as numbers", "", "\x1b[38;5;31maaaa bbbb cccc", kAtEnd,
         {"\x1b[38;5;31maaaa bbbb\x1b[0m", "\x1b[31mcccc"}, 1, 5},
        {"22 and 39 clear, junk after digits ignored", "",
         "\x1b[1;2;93m\x1b[22;39:1mabcdefghijk", kAtEnd,
         {"\x1b[1;2;93m\x1b[22;39:1mabcdefghij", "k"}, 1, 2},
        {"fields without digits are skipped", "", "\x1b[;<;2mabcdefghijk", kAtEnd,
         {"\x1b[;<;2mabcdefghij\x1b[0m", "\x1b[2mk"}, 1, 2},
        {"other final bytes have no effect", "", "\x1b[2Jabcdefghijk", kAtEnd,
         {"\x1b[2Jabcdefghij", "k"}, 1, 2},
        {"unterminated sequence runs to the end", "", "ab\x1b[1;3", kAtEnd,
         {"ab\x1b[1;3"}, 0, 3},
        {"control byte inside: no sequence", "", "\x1b[1\n2m", kAtEnd, {"?[1", "2m"}, 1, 3},
        {"escape inside: no sequence", "", "\x1b[\x1b[31mabcdefghij", kAtEnd,
         {"?[\x1b[31mabcdefgh\x1b[0m", "\x1b[31mij"}, 1, 3},
        {"high byte inside: no sequence", "", "\x1b[1\xC2\x9Bm", kAtEnd,
         {"?[1?m"}, 0, 6},
        {"word wrap restores the style of the space", "", "aaaaaa b\x1b[1mbbbb", kAtEnd,
         {"aaaaaa", "b\x1b[1mbbbb"}, 1, 6},
        {"word wrap keeps the style in force at the space", "",
         "\x1b[1maaaaa b\x1b[0mbbbbb", kAtEnd,
         {"\x1b[1maaaaa\x1b[0m", "\x1b[1mb\x1b[0mbbbbb"}, 1, 7},
    });
}

TEST(Layout, ReplacesControlsAndEmojiAndExpandsTabs) {
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    // The flag's width is asked for and not written down, so the case demands only that as many
    // question marks are drawn as grapheme_width reports, whatever that is.
    const int flag_width = grapheme_width(flag, 0, flag.size());
    // Tabs fill with spaces up to the next column of 5, 9, 13 and so on: from column 3 that takes
    // two. A tab at column 9 of 10 needs four, and two of them go on to the next row. An emoji
    // gives one question mark per cell, which keeps the columns right on terminals that would draw
    // it otherwise.
    expect_layouts({
        {"tab at column 1", "", "\tx", kAtEnd, {"    x"}, 0, 6},
        {"tab at column 3", "ab", "\tx", kAtEnd, {"ab  x"}, 0, 6},
        {"tab at column 4", "abc", "\tx", kAtEnd, {"abc x"}, 0, 6},
        {"tab crossing the width", "", "abcdefgh\t", kAtEnd, {"abcdefgh  ", "  "}, 1, 3},
        {"bell", "", "a\x07" "b", kAtEnd, {"a?b"}, 0, 4},
        {"lone escape, also at the end", "", "a\x1bxb\x1b", kAtEnd, {"a?xb?"}, 0, 6},
        {"control bytes take their cells", "", "abcdefghij\x01\x02", kAtEnd,
         {"abcdefghij", "??"}, 1, 3},
        {"forty bells at width 20", "", std::string(40, '\x07'), kAtEnd,
         {std::string(20, '?'), std::string(20, '?')}, 1, 21, 20},
        {"control bytes wrap at the last space", "", "aaaa \x07\x07\x07\x07\x07\x1b", kAtEnd,
         {"aaaa", "??????"}, 1, 7},
        {"DEL", "", "a\x7f" "b", kAtEnd, {"a?b"}, 0, 4},
        {"smiling face", "", smile + "x", kAtEnd, {"??x"}, 0, 4},
        {"flag by its width", "", flag, kAtEnd,
         {std::string(static_cast<std::size_t>(flag_width), '?')}, 0,
         static_cast<std::size_t>(1 + flag_width)},
        {"heart with variation selector", "", "\xE2\x9D\xA4\xEF\xB8\x8F", kAtEnd,
         {"?"}, 0, 2},
        {"invalid byte copied", "", "\xFFx", kAtEnd, {"\xFFx"}, 0, 3},
        {"line feed after a joiner still breaks the row", "", "a\xE2\x80\x8D\nb", kAtEnd,
         {"a\xE2\x80\x8D", "b"}, 1, 2},
        {"escape after a joiner starts a sequence", "", "a\xE2\x80\x8D\x1b[1mbcdefghijk",
         kAtEnd, {"a\xE2\x80\x8D\x1b[1mbcdefghij\x1b[0m", "\x1b[1mk"}, 1, 2},
        {"bell after a joiner", "", "a\xE2\x80\x8D\x07", kAtEnd, {"a\xE2\x80\x8D?"}, 0, 3},
    });
}

// U+009B is a one-character CSI, U+0085 a next-line control, U+00A0 the
// first printable character after the C1 block.
TEST(Layout, DrawsEncodedControlsAsOneCell) {
    const std::string csi = "\xC2\x9B", nel = "\xC2\x85", zwj = "\xE2\x80\x8D";
    // A character is judged by the value it decodes to, so C0 9B (0x1B) and E0 82 9B (0x9B) are
    // drawn as controls despite their overlong forms. A control after a joiner is not hidden in
    // the cluster before it, since its raw bytes would then reach the terminal.
    expect_layouts({
        {"C1 CSI in the text", "", "a" + csi + "2J", kAtEnd, {"a?2J"}, 0, 5},
        {"first and last C1", "", "\xC2\x80\xC2\x9F", kAtEnd, {"??"}, 0, 3},
        {"no-break space is printable", "", "\xC2\xA0", kAtEnd, {"\xC2\xA0"}, 0, 2},
        {"C1 in the prompt", "> " + nel, "x", kAtEnd, {"> ?x"}, 0, 5},
        {"C1 after a joiner", "", "a" + zwj + csi + "1m", kAtEnd, {"a" + zwj + "?1m"}, 0, 5},
        {"mark after a C1 stays a mark", "", csi + "\xCC\x81" "b", kAtEnd,
         {"?\xCC\x81" "b"}, 0, 3},
        {"overlong forms of controls", "", "\xC0\x9B\xE0\x82\x9B", kAtEnd, {"??"}, 0, 3},
        {"C1 wraps like a letter", "", "abcdefghij" + nel, kAtEnd, {"abcdefghij", "?"}, 1, 2},
        {"cursor inside a C1: at its cell", "", "a" + nel + "b", 2, {"a?b"}, 0, 2},
        {"cursor after a C1", "", "a" + nel + "b", 3, {"a?b"}, 0, 3},
    });
}

TEST(Layout, PlacesTheCursor) {
    // The cursor is set when the layout comes to its offset at the start of a cluster. An offset
    // that is skipped, inside a colour sequence or on the line feed of a CRLF, leaves it at row 0,
    // column 1.
    expect_layouts({
        {"empty text: right after the prompt", "> ", "", 0, {"> "}, 0, 3},
        {"at the start", "> ", "abc", 0, {"> abc"}, 0, 3},
        {"in the middle", "> ", "abcdef", 4, {"> abcdef"}, 0, 7},
        {"inside a control sequence: not reached", "", "ab\x1b[31mcd", 4,
         {"ab\x1b[31mcd"}, 0, 1},
        {"on the line feed of crlf: not reached", "", "ab\r\ncd", 3, {"ab", "cd"}, 0, 1},
        {"inside a cluster: at its start", "", "xe\xCC\x81y", 2, {"xe\xCC\x81y"}, 0, 2},
        {"hard wrap leaves it behind", "", "abcdefghijk", 10, {"abcdefghij", "k"}, 0, 11},
        {"word wrap sets it again", "", "aaaa bbbb cccc", 11, {"aaaa bbbb", "cccc"}, 1, 2},
        {"on the dropped space", "", "aaaa bbbb cccc", 9, {"aaaa bbbb", "cccc"}, 0, 10},
        {"after a wide char", "", "\xE5\xA5\xBDx", 3, {"\xE5\xA5\xBDx"}, 0, 3},
    });
}

TEST(Layout, StartsARowWhenTheContextHasNone) {
    Frame frame;
    // The context holds the frame to write to, the next free column and the width. The frame has
    // no row yet, and layout_text must add one before it can append to it.
    LayoutContext ctx{frame, 1, 10};
    layout_text(ctx, "ab", false, 0);
    EXPECT_EQ(frame.rows, std::vector<std::string>{"ab"});
    EXPECT_EQ(ctx.column, 3);
}

// Laid out keeping only its rows from some row on (or only its last row), a
// text gives the same count of rows, kept rows, column, cursor and row starts
// as when every row is kept.
TEST(Layout, RowsNotKeptAreCounted) {
    const std::string texts[] = {"", "abc", "aaaa bbbb cccc dddd eeee", "ab\ncd\n",
                                 "\x1b[1;31mred and more red text\x1b[0m plain",
                                 "\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96\xE7\x95\x8C\xE4\xB8\x96 x",
                                 "tab\tand\ttabs\tover\trows", "abcdefghijklmnopqrstuvwxyz"};
    for (const std::string& text : texts) {
        for (std::size_t cursor : {std::size_t{0}, text.size() / 2, text.size()}) {
            for (std::size_t keep_from : {std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
                SCOPED_TRACE(text + " from row " + std::to_string(keep_from));
                Frame all;
                all.rows.emplace_back("> ");
                // Both contexts start at column 3, since the two cells of the prompt are already
                // in the row. Text laid out from column 1 would wrap two cells too late.
                LayoutContext kept{all, 3, 8};
                std::vector<RowStart> all_starts;
                layout_text(kept, text, true, cursor, &all_starts);
                Frame some;
                some.rows.emplace_back("> ");
                LayoutContext counted{some, 3, 8};
                counted.keep_from = keep_from;
                std::vector<RowStart> starts;
                layout_text(counted, text, true, cursor, &starts);
                ASSERT_EQ(counted.dropped_rows + some.rows.size(), all.rows.size());
                // The last row is kept even when keep_from lies beyond it. Of four rows, keep_from
                // 2 drops two, while SIZE_MAX drops three and keeps one.
                const std::size_t first_kept =
                    std::min(keep_from, all.rows.size() - 1);  // the last row always
                EXPECT_EQ(counted.dropped_rows, first_kept);
                const auto tail = all.rows.begin() + static_cast<std::ptrdiff_t>(first_kept);
                EXPECT_EQ(some.rows, std::vector<std::string>(tail, all.rows.end()));
                EXPECT_EQ(counted.column, kept.column);
                // The cursor's row counts from the top of the whole text, dropped rows included,
                // so it can't be used as an index into some.rows without taking dropped_rows off.
                EXPECT_EQ(some.cursor_row, all.cursor_row);
                EXPECT_EQ(some.cursor_col, all.cursor_col);
                // The loop below indexes both lists, so a difference in length must end the test
                // here. Row starts are recorded for dropped rows as well.
                ASSERT_EQ(starts.size(), all_starts.size());
                for (std::size_t k = 0; k < starts.size(); ++k) {
                    EXPECT_EQ(starts[k].offset, all_starts[k].offset);
                    EXPECT_EQ(starts[k].row, all_starts[k].row);
                }
            }
        }
    }
}

TEST(SgrSequence, JoinsTheActiveParts) {
    struct Case {
        TextStyle style;
        const char* expected;
    };
    // The parameters come in a fixed order: 1, then 2, then the colour. A colour of -1 means none,
    // and a style with no part at all gives an empty string; 0 is not taken as none but written
    // out.
    const Case cases[] = {
        {{false, false, -1}, ""},       {{true, false, -1}, "\x1b[1m"},
        {{false, true, 31}, "\x1b[2;31m"}, {{true, true, 31}, "\x1b[1;2;31m"},
        {{false, false, 97}, "\x1b[97m"}, {{false, false, 0}, "\x1b[0m"},
    };
    for (const Case& c : cases) EXPECT_EQ(sgr_sequence(c.style), c.expected);
}

// ---- Terminal redraw ---------------------------------------------------

Frame frame_of(std::vector<std::string> rows, std::size_t cursor_row, std::size_t cursor_col) {
    Frame frame;
    frame.rows = std::move(rows);
    frame.cursor_row = cursor_row;
    frame.cursor_col = cursor_col;
    return frame;
}

RenderState state_of(std::vector<std::string> rows, std::size_t cursor_row) {
    RenderState state;
    // The count is taken before the rows are moved away, as a moved-from vector has no promised
    // size. last_cursor_col keeps its default, so a test that depends on it must set it itself.
    state.last_row_count = rows.size();
    state.last_rows = std::move(rows);
    state.last_cursor_row = cursor_row;
    return state;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    while (times-- > 0) out += piece;
    return out;
}

// The bytes go to the top of the last drawing from where its cursor was left, pass over each row
// with a line feed and a return, rewrite and erase the tail of those that differ, then go back to
// the top and from there to the new cursor.
TEST(ComposeRedraw, RewritesOnlyChangedRows) {
    struct Case {
        const char* name;
        RenderState state;
        Frame frame;
        std::string expected;
    };
    // For one row after three: up 2, the first row unchanged, two rows only erased, up 2 again,
    // column 2. The way back counts the rows walked, not the rows of the new frame. Moves by zero
    // are left out, since a terminal takes a count of 0 as 1 and would go a row too far.
    const Case cases[] = {
        {"first drawing", {}, frame_of({"ab", "cdef"}, 1, 5),
         "\rab\x1b[K\n\rcdef\x1b[K\r\x1b[1A\x1b[1B\x1b[5G"},
        {"same frame again", state_of({"ab", "cdef"}, 1), frame_of({"ab", "cdef"}, 1, 5),
         "\r\x1b[1A\n\r\r\x1b[1A\x1b[1B\x1b[5G"},
        {"one row after three", state_of({"a", "b", "c"}, 2), frame_of({"a"}, 0, 2),
         "\r\x1b[2A\n\r\x1b[K\n\r\x1b[K\r\x1b[2A\x1b[2G"},
        {"vanished empty rows need no erase", state_of({"a", ""}, 0), frame_of({"a"}, 0, 2),
         "\r\n\r\r\x1b[1A\x1b[2G"},
        {"one row, cursor in row 0", {}, frame_of({"x"}, 0, 3), "\rx\x1b[K\r\x1b[3G"},
        {"shortened row is erased", state_of({"abc"}, 0), frame_of({"ab"}, 0, 3),
         "\rab\x1b[K\r\x1b[3G"},
        {"emptied row is erased", state_of({"abc"}, 0), frame_of({""}, 0, 1),
         "\r\x1b[K\r\x1b[1G"},
        {"numbers in decimal", state_of(std::vector<std::string>(12), 11),
         frame_of(std::vector<std::string>(12), 10, 123),
         "\r\x1b[11A" + repeated("\n\r", 11) + "\r\x1b[11A\x1b[10B\x1b[123G"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compose_redraw(c.state, c.frame), c.expected) << c.name;
}

// Keeps every write as its own message.
struct RecordingOutput : Output {
    std::vector<std::string> writes;
    // The view is valid only during the call, so its bytes are copied into a string. emplace_back
    // does this directly, where push_back would refuse the view because string's constructor from
    // it is explicit.
    void write_frame(std::string_view bytes) override { writes.emplace_back(bytes); }
};

struct FailingOutput : Output {
    // Throws without keeping anything, which lets a test see what the caller has changed by the
    // time a write fails.
    void write_frame(std::string_view) override { throw std::runtime_error("write: failed"); }
};

TEST(Redraw, WritesEachFrameOnceAndRemembersIt) {
    RenderState state;
    RecordingOutput out;
    const Frame three = frame_of({"one", "two", "three"}, 2, 6);
    const Frame one = frame_of({"one"}, 0, 4);
    const Frame two = frame_of({"one", "2"}, 1, 2);
    // Each expected text has to be composed before its redraw, because redraw replaces the state
    // that compose_redraw compares the frame with.
    const std::string expected_first = compose_redraw(state, three);
    redraw(state, three, out);
    const std::string expected_second = compose_redraw(state, one);
    redraw(state, one, out);
    const std::string expected_third = compose_redraw(state, two);
    redraw(state, two, out);
    // Comparing the list of writes, not the joined bytes, also holds redraw to a single write for
    // a frame; a frame sent in pieces could be seen half drawn.
    EXPECT_EQ(out.writes, (std::vector<std::string>{expected_first, expected_second,
                                                    expected_third}));
    // After the one-row frame only that row is remembered, so row 1 is drawn.
    EXPECT_EQ(expected_third, "\r\n\r2\x1b[K\r\x1b[1A\x1b[1B\x1b[2G");
    EXPECT_EQ(state.last_rows, two.rows);
    EXPECT_EQ(state.last_row_count, 2u);
    EXPECT_EQ(state.last_cursor_row, 1u);
}

TEST(Redraw, FinishDisplayLeavesTheDrawnArea) {
    struct Case {
        const char* name;
        RenderState state;
        const char* expected;
    };
    // From row 0 of three the cursor goes down 2 to the last row; from row 2 with one row drawn it
    // goes up 2. Column 999 stands for the right edge, where terminals stop it. With nothing drawn
    // no move is needed and only the reset and the line end are sent.
    const Case cases[] = {
        {"cursor in row 0 of 3", state_of({"a", "b", "c"}, 0),
         "\x1b[0m\x1b[2B\x1b[999G\r\n"},
        {"cursor on the last row", state_of({"a", "b"}, 1), "\x1b[0m\x1b[999G\r\n"},
        {"cursor below the last row", state_of({"a"}, 2), "\x1b[0m\x1b[2A\x1b[999G\r\n"},
        {"nothing drawn", {}, "\x1b[0m\r\n"},
    };
    for (const Case& c : cases) {
        // Works on a copy, since the cases are const and finish_display empties the state. An
        // emptied state makes the next drawing start afresh below instead of moving up into the
        // rows just left.
        RenderState state = c.state;
        RecordingOutput out;
        finish_display(state, out);
        EXPECT_EQ(out.writes, std::vector<std::string>{c.expected}) << c.name;
        EXPECT_TRUE(state.last_rows.empty()) << c.name;
        EXPECT_EQ(state.last_row_count, 0u) << c.name;
        EXPECT_EQ(state.last_cursor_row, 0u) << c.name;
    }
}

TEST(Redraw, AFailedWriteLeavesTheStateAsItWas) {
    FailingOutput out;
    RenderState state = state_of({"old"}, 0);
    // The state must describe what is on the screen, so redraw may store the new frame only after
    // the write has returned. Had it stored the frame first, the next redraw would skip rows that
    // never reached the terminal.
    EXPECT_THROW(redraw(state, frame_of({"new", "rows"}, 1, 3), out), std::runtime_error);
    EXPECT_EQ(state.last_rows, std::vector<std::string>{"old"});
    EXPECT_EQ(state.last_row_count, 1u);
    EXPECT_EQ(state.last_cursor_row, 0u);

    // The same order holds for finish_display: if its write fails, the drawn rows are still
    // remembered and can be left or redrawn later.
    RenderState drawn = state_of({"a", "b"}, 0);
    EXPECT_THROW(finish_display(drawn, out), std::runtime_error);
    EXPECT_EQ(drawn.last_row_count, 2u);
}

// Where the top of the last drawing lies once a terminal has rewrapped it
// at a new width, counted in rows up from the cursor.
TEST(Redraw, FindsTheTopOfARewrappedDrawing) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::size_t cursor_row, cursor_col;
        int width;
        std::size_t up;
    };
    // Rows above the cursor count by the rows they take at the new width, and the cursor's own row
    // adds (column - 1) / width: column 8 at width 4 adds 1. Dividing cells isn't enough for wide
    // characters: the 8 cells of "ab" and three ideographs take 4 rows at width 3, as none of them
    // is split.
    const Case cases[] = {
        {"a 12-cell row becomes 3 of 5", {"> abcdefghij", "klm"}, 1, 4, 5, 3},
        {"wider: every row stays one", {"> abcdefghij", "klm"}, 1, 4, 80, 1},
        {"the cursor's own row is split too", {"abcdefghij"}, 0, 8, 4, 1},
        {"a wide character moves whole", {"ab\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD", ""}, 1, 1, 3,
         4},
        {"colour sequences take no cells", {"\x1b[1m> \x1b[0mabc", ""}, 1, 1, 5, 1},
        {"an empty row stays one", {"", "x"}, 1, 1, 5, 1},
        {"a cursor past a full row", {"abcde"}, 0, 6, 5, 1},
        {"nothing drawn", {}, 0, 1, 5, 0},
    };
    for (const Case& c : cases) {
        RenderState state = state_of(c.rows, c.cursor_row);
        // state_of doesn't set the column, and the split of the cursor's own row can't be found
        // without it.
        state.last_cursor_col = c.cursor_col;
        EXPECT_EQ(rewrapped_cursor_row(state, c.width), c.up) << c.name;
    }
}

TEST(Redraw, AfterAResizeDrawsAfreshFromTheTop) {
    // At width 5 the 12 cells of the first row take three rows and the cursor sits in the one
    // after them, which is where the 3 in the expected move comes from.
    RenderState state = state_of({"> abcdefghij", "klm"}, 1);
    state.last_cursor_col = 4;
    const Frame frame = frame_of({"> abc", "defgh", "ijklm"}, 2, 6);
    RecordingOutput out;
    redraw_resized(state, frame, 5, out);
    // The old rows are no longer where the state says, so nothing of them can be skipped: the
    // screen is erased from the top of the drawing down and the frame composed against an empty
    // state. All of it goes out in one write, so the erased screen isn't shown in between.
    EXPECT_EQ(out.writes,
              std::vector<std::string>{"\r\x1b[3A\x1b[J" + compose_redraw(RenderState{}, frame)});
    EXPECT_EQ(state.last_rows, frame.rows);
    EXPECT_EQ(state.last_cursor_row, 2u);
    EXPECT_EQ(state.last_cursor_col, 6u);
}

// ---- Collapsed-paste label ---------------------------------------------

TEST(SanitizeSnippet, KeepsOneRowSafe) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Bytes outside a complete sequence give one question mark each, so a cut-off E2 82 gives two,
    // where repair_utf8 would give one replacement. Complete sequences are judged by their value:
    // C2 85 (0x85) and E0 81 9B (0x5B) become a single question mark, while E0 82 A0 (0xA0) is
    // copied.
    const Case cases[] = {
        {"tab and line breaks become spaces", "a\tb\nc\rd", "a b c d"},
        {"controls, DEL and escape become ?", "\x01\x1b[31m\x7f", "??[31m?"},
        {"valid sequences copied", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"encoded C1 controls become one ? each", "\xC2\x85\xC2\x9B[2J", "??[2J"},
        {"no-break space copied", "\xC2\xA0", "\xC2\xA0"},
        {"overlong forms of controls become ?", "\xC0\x80\xE0\x81\x9B", "??"},
        {"other overlong forms copied", "\xE0\x82\xA0", "\xE0\x82\xA0"},
        {"continuation and high bytes", "\x80\xBF\xF8\xFF", "????"},
        {"sequence cut off by the end", "a\xE2\x82", "a??"},
        {"lead byte before a non-continuation", "\xC3" "A", "?A"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_snippet(c.bytes), c.expected) << c.name;
}

std::string label_of(const std::string& head, const std::string& tail, const char* words) {
    // Builds the expected label from parts that are already sanitized. head and tail are dim,
    // words is yellow, and each dim part ends in two resets, so a change to any colour in
    // paste_label has to be made here too.
    return "\x1b[1;32m[\x1b[0m\x1b[2m" + head + "\x1b[0m\x1b[0m ...... \x1b[2m" + tail +
           "\x1b[0m\x1b[0m: \x1b[1;33m" + words + "\x1b[0m words\x1b[1;32m]\x1b[0m";
}

TEST(PasteLabel, ShowsHeadTailAndWordCount) {
    // One byte short of the 24 that the label shows, so what a case appends first decides the last
    // byte of the head: the "o" completes a word, while the euro sign is cut after its first byte
    // and shows as one question mark.
    const std::string head = "Header\tline one\nline tw";  // 23 bytes
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The head is the first 24 bytes and the tail the last 36, cut without regard to characters:
    // nine emoji and a "z" are 37 bytes, so the first emoji loses its lead byte and leaves three
    // question marks. The word count is estimated from the length and not from spaces, since 1000
    // bytes without a space give 196.
    const Case cases[] = {
        {"121 bytes", head + "o" + std::string(61, 'm') + std::string(36, 'z'),
         label_of("Header line one line two", std::string(36, 'z'), "24")},
        {"1000 bytes with an escape at the end", std::string(995, 'x') + "\x1b[2Jq",
         label_of(std::string(24, 'x'), std::string(31, 'x') + "?[2Jq", "196")},
        {"character straddling byte 24", head + euro + std::string(200, 'y'),
         label_of("Header line one line tw?", std::string(36, 'y'), "44")},
        {"tail starting inside an emoji", std::string(100, 'p') + repeated(smile, 9) + "z",
         label_of(std::string(24, 'p'), "???" + repeated(smile, 8) + "z", "27")},
    };
    for (const Case& c : cases) EXPECT_EQ(paste_label(c.text), c.expected) << c.name;
}

TEST(PasteLabel, LaysOutEachWholeEmojiAsTwoCells) {
    const std::string smile = "\xF0\x9F\x98\x80";
    // The three emoji are the last 12 bytes and so lie whole in the tail of 36. The label still
    // holds them as characters; only the layout turns each into two question marks.
    const std::string label = paste_label(std::string(100, 'p') + smile + smile + smile);
    const Frame frame = layout_frame("", label, kAtEnd, 200);
    // The next line reads the first row, so a label that wrapped or gave no row must stop the test
    // here.
    ASSERT_EQ(frame.rows.size(), 1u);
    EXPECT_NE(frame.rows[0].find("??????\x1b[0m"), std::string::npos);
}


// ---- Incremental layout ------------------------------------------------

TEST(MergeChanges, CoversBothChangesInTheFirstsTextAndTheLast) {
    struct Case {
        const char* name;
        TextChange first, then, merged;
    };
    // The first change is counted in the old text, the second in the text the first left. For {2,
    // 3, 1} then {10, 2, 0}: the second ends at 12, which was 14 before the first, so 14 - 2 = 12
    // bytes are removed; in the last text the end is 10, so 8 are inserted. The untouched bytes
    // between the two count on both sides.
    const Case cases[] = {
        {"typing on", {5, 0, 1}, {6, 0, 1}, {5, 0, 2}},
        {"typed and deleted", {5, 0, 1}, {5, 1, 0}, {5, 0, 0}},
        {"later change behind the first", {2, 3, 1}, {10, 2, 0}, {2, 12, 8}},
        {"earlier change before the first", {10, 0, 4}, {1, 1, 0}, {1, 9, 12}},
        {"deletion over the first", {4, 0, 3}, {2, 6, 1}, {2, 3, 1}},
    };
    for (const Case& c : cases) {
        const TextChange m = merge_changes(c.first, c.then);
        EXPECT_EQ(m.at, c.merged.at) << c.name;
        EXPECT_EQ(m.removed, c.merged.removed) << c.name;
        EXPECT_EQ(m.inserted, c.merged.inserted) << c.name;
    }
}

// The bytes from a change's end on are the same bytes in both texts, at
// offsets a Shift maps both ways; offsets before the change stay.
TEST(Shift, MapsTheBytesAfterAChangeBetweenTheOldTextAndTheNew) {
    std::uint64_t state = 3;
    const auto below = [&](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % n;
    };
    for (int round = 0; round < 500; ++round) {
        std::string old_text(below(40), 'a');
        for (char& c : old_text) c = static_cast<char>('a' + below(26));
        // The change may lie at the very end, and the number of removed bytes may be 0 or reach to
        // the end, so pure insertions, pure deletions and changes that do nothing all fall within
        // these ranges.
        const std::size_t at = below(old_text.size() + 1);
        const std::size_t removed = below(old_text.size() - at + 1);
        // The inserted bytes are a character the old text can't contain, so an offset mapped into
        // the insertion can't match a letter by chance.
        const std::string inserted(below(6), '#');
        std::string new_text = old_text;
        new_text.replace(at, removed, inserted);
        const Shift shift{{at, removed, inserted.size()}};
        // The end of the text maps like an offset after the change. This is asserted first because
        // the loop below indexes new_text with mapped offsets.
        ASSERT_EQ(new_text.size(), shift.to_new(old_text.size()));
        for (std::size_t p = shift.old_end(); p < old_text.size(); ++p) {
            ASSERT_EQ(new_text[shift.to_new(p)], old_text[p]) << round;
            ASSERT_EQ(shift.to_old(shift.to_new(p)), p) << round;
        }
        ASSERT_EQ(new_text.substr(0, at), old_text.substr(0, at));
        ASSERT_EQ(new_text.substr(at, shift.new_end() - at), inserted);
    }
}

// A text kept by an IncrementalLayout, changed as the editor changes it:
// kept in two runs split where the last replacement ended, as the editor's
// text store keeps it.
class KeptText {
public:
    KeptText(std::string prompt, std::string text, std::size_t rows_per_mark = 32)
        : prompt_(prompt), layout_(std::move(prompt), rows_per_mark), text_(std::move(text)) {
        // The layout keeps no text of its own: it is handed the document on each call. It has to
        // see the first one here before update can tell it of changes.
        layout_.reset(doc());
    }
    // Labels after the replaced bytes move with the text; none may lie in them.
    void replace(std::size_t at, std::size_t removed, const std::string& bytes) {
        // The text, the split and the labels are brought up to date before the layout is told,
        // because update is given the document as it is after the change. An insertion exactly at
        // a label's start pushes the label to the right.
        text_.replace(at, removed, bytes);
        split_ = at + bytes.size();
        for (Label& l : labels_)
            if (l.start >= at + removed) l.start = l.start - removed + bytes.size();
        layout_.update(doc(), {at, removed, bytes.size()});
    }
    void label(std::size_t start, std::size_t length, std::string label) {
        // Only one label is held at a time. A label still in place has to be taken away with
        // unlabel first, because the update below names the new region only.
        labels_.assign(1, {start, length, std::move(label)});
        // The bytes of the region are the same as before, yet the region is reported as replaced
        // by as many bytes, since it now shows the label and the rows from there on may differ.
        layout_.update(doc(), {start, length, length});
    }
    void unlabel() {
        // Start and length are copied before the list is cleared, because the update needs them
        // afterwards. There must be a label, or labels_[0] doesn't exist.
        const std::pair<std::size_t, std::size_t> at{labels_[0].start, labels_[0].length};
        labels_.clear();
        layout_.update(doc(), {at.first, at.second, at.second});
    }
    Frame frame(std::size_t cursor, int width, std::size_t height) {
        return layout_.frame(doc(), cursor == kAtEnd ? text_.size() : cursor, width, height);
    }
    // The same frame laid out whole from the display string.
    Frame whole_frame(std::size_t cursor, int width, std::size_t height) const {
        // Joins text and labels into one string and moves the cursor from an offset in the text to
        // one in that string. at stays npos until the cursor's place is found. Unlike frame, this
        // takes no kAtEnd: the caller passes a real offset.
        std::string display;
        std::size_t at = kAtEnd;
        std::size_t pos = 0;
        for (const Label& l : labels_) {
            // A cursor in the text before this label keeps its distance from pos, the end of the
            // label before. This has to be worked out before the text is appended, while display
            // still ends at pos.
            if (pos <= cursor && cursor < l.start) at = display.size() + cursor - pos;
            append_edit_text(display, std::string_view(text_).substr(pos, l.start - pos));
            if (at == kAtEnd && l.start <= cursor && cursor <= l.start + l.length)
                at = display.size() + (cursor == l.start ? 0 : l.label.size());
            // The label goes in as it is, so its colour sequences reach the layout. A cursor at
            // the region's start was placed before the label, and one inside the region or at its
            // end after it, since no byte of the region is shown.
            display += l.label;
            pos = l.start + l.length;
        }
        if (at == kAtEnd && pos <= cursor) at = display.size() + cursor - pos;
        append_edit_text(display, std::string_view(text_).substr(pos));
        Frame frame = layout_frame(prompt_, display, std::min(at, display.size()), width);
        // layout_frame gives all rows, while the kept layout returns only those near the cursor,
        // so the frame is cut to the same height before the two are compared.
        cut_to_window(frame, height);
        return frame;
    }
    const std::string& text() const { return text_; }

private:
    struct Label {
        std::size_t start, length;
        std::string label;
    };
    Document doc() const {
        const std::string_view text = text_;
        const std::size_t split = std::min(split_, text.size());
        // Built anew for each call, since the two runs are views of text_ and a replace can move
        // or change the bytes they point to. The split may fall inside a word or a cluster, and
        // the layout must read across it.
        Document d{{text.substr(0, split), text.substr(split)}, {}};
        for (const Label& l : labels_) d.labels.push_back({l.start, l.length, l.label});
        return d;
    }
    // Declared before layout_ on purpose: members are set up in the order of their declaration, so
    // the prompt is copied here before the constructor moves it into the layout.
    std::string prompt_;
    IncrementalLayout layout_;
    std::string text_;
    // Offset where the last replacement ended. Until the first one it is 0, which makes the first
    // run empty.
    std::size_t split_ = 0;
    std::vector<Label> labels_;
};

void expect_frame(const Frame& frame, const std::vector<std::string>& rows, std::size_t row,
                  std::size_t col) {
    EXPECT_EQ(frame.rows, rows);
    EXPECT_EQ(frame.cursor_row, row);
    EXPECT_EQ(frame.cursor_col, col);
}

TEST(IncrementalLayout, ShowsTheWindowAroundTheCursorOfATallText) {
    KeptText kept("> ", "l0\nl1\nl2\nl3\nl4\nl5");
    // The window is three of six rows, and the cursor's row is counted from the window's top, not
    // from the text's: the last line is row 2 here.
    expect_frame(kept.frame(kAtEnd, 10, 3), {"l3", "l4", "l5"}, 2, 3);
    expect_frame(kept.frame(0, 10, 3), {"> l0", "l1", "l2"}, 0, 3);
    kept.replace(0, 0, "x");
    expect_frame(kept.frame(1, 10, 3), {"> xl0", "l1", "l2"}, 0, 4);
    kept.replace(7, 0, "\n\n");  // two empty lines after l1
    expect_frame(kept.frame(9, 10, 3), {"", "", "l2"}, 2, 1);
    // By now offset 4 is the start of "l1" and offset 12 that of "l3", so the 8 bytes hold four
    // line feeds. The rows after them have to move up without having changed themselves.
    kept.replace(4, 8, "");  // l1, the empty lines and l2
    expect_frame(kept.frame(kAtEnd, 10, 9), {"> xl0", "l3", "l4", "l5"}, 3, 3);
}

TEST(IncrementalLayout, ALabelsColoursReachTheLinesAfterItUntilItGoes) {
    KeptText kept("", "a\nb\nc");
    // A label over no bytes only adds its sequence, which takes no cell. The bold it sets passes
    // over the line feeds, so each later line depends on a label in the first, although its own
    // bytes say nothing of it.
    kept.label(0, 0, "\x1b[1m");
    expect_frame(kept.frame(kAtEnd, 10, 5), {"\x1b[1ma\x1b[0m", "\x1b[1mb\x1b[0m", "\x1b[1mc"},
                 2, 2);
    kept.replace(2, 1, "bb");
    expect_frame(kept.frame(3, 10, 5), {"\x1b[1ma\x1b[0m", "\x1b[1mbb\x1b[0m", "\x1b[1mc"}, 1,
                 2);
    // Only an empty region at offset 0 is reported, but the style that the later lines begin with
    // changes, so they have to be laid out again too.
    kept.unlabel();
    expect_frame(kept.frame(kAtEnd, 10, 5), {"a", "bb", "c"}, 2, 2);
}

TEST(IncrementalLayout, ALabelHidesTheLineFeedsOfItsRegion) {
    KeptText kept("> ", "ab\ncd\nef");
    // The region is "b", a line feed and "cd", so two lines of the text become one row. Offset 3
    // lies inside it, and the cursor is shown after the label, at column 7.
    kept.label(1, 4, "[p]");
    expect_frame(kept.frame(kAtEnd, 10, 5), {"> a[p]", "ef"}, 1, 3);
    expect_frame(kept.frame(3, 10, 5), {"> a[p]", "ef"}, 0, 7);
    kept.unlabel();
    expect_frame(kept.frame(kAtEnd, 10, 5), {"> ab", "cd", "ef"}, 2, 3);
}

// Random edits in long lines with a mark every row or few, at shifting
// widths and cursors: after each one the kept frame is the whole layout's.
// The edits are what could move a mark: spaces that move a wrap, a long
// word without any, a mark inside a cluster, a tab, a colour from a label.
TEST(IncrementalLayout, LongLinesKeptByMarksMatchTheWholeLayoutAfterEveryEdit) {
    const char* const pieces[] = {"word ", "a", " ", "alphabet ", "zebra ",
                                  "Pneumonoultramicroscopic", "\t", "\xCC\x81", "\xE4\xB8\x96",
                                  "\xE7\x95\x8C ", "\n", "\r"};
    std::uint64_t state = 7;
    const auto below = [&](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % n;
    };
    for (std::size_t round = 0; round < 40; ++round) {
        // The last two pieces, the line feed and the carriage return, are left out of the starting
        // text, so it is a single line of at least 600 bytes. They come in only through the edits,
        // which split it.
        std::string text;
        while (text.size() < 600) text += pieces[below(std::size(pieces) - 2)];
        // Marks lie one to three rows apart, so an edit often has one close before it and close
        // after it, and the layout must decide anew which still hold.
        KeptText kept(round % 2 == 0 ? "> " : "", text, 1 + round % 3);
        if (round % 4 == 3) kept.label(below(text.size()), 0, "\x1b[1;32m");
        for (int step = 0; step < 60; ++step) {
            const std::size_t size = kept.text().size();
            const std::size_t at = below(size + 1);
            const std::size_t removed = std::min(size - at, below(3) == 0 ? below(8) : 0);
            // Rounds with a label only insert: a deletion could take bytes on both sides of the
            // label, which KeptText::replace doesn't provide for. An offset may also fall inside a
            // character, and both layouts then have to agree on the broken bytes.
            kept.replace(at, round % 4 == 3 ? 0 : removed, pieces[below(std::size(pieces))]);
            const int width = 10 + static_cast<int>(below(3));
            const std::size_t cursor = below(kept.text().size() + 1);
            // Laid out from nothing each time, so an error carried along in the kept layout can't
            // reach the expected frame.
            const Frame want = kept.whole_frame(cursor, width, 6);
            expect_frame(kept.frame(cursor, width, 6), want.rows, want.cursor_row, want.cursor_col);
            if (HasFailure()) return;
        }
    }
}

// Lines whose rows never meet the old ones after an edit (one word with no
// space, a text repeating itself, wide characters) are laid out only as far
// as a frame reaches: edits near a cursor that stays by them, then frames
// further on, at the line's end and in the line after it, each the whole
// layout's.
TEST(IncrementalLayout, LinesLaidOutOnlyAsFarAsFramesReachMatchTheWholeLayout) {
    // In a line without spaces an inserted cell shifts all later row breaks, so old rows can't be
    // taken up again further on. In the last line the literal is split before "a", which would
    // otherwise be read as part of the hex escape.
    const std::string lines[] = {std::string(3000, 'j'), [] {
                                     std::string r;
                                     while (r.size() < 3000) r += "ab cd ";
                                     return r;
                                 }(),
                                 [] {
                                     std::string r;
                                     while (r.size() < 3000) r += "\xE4\xB8\x96" "a";
                                     return r;
                                 }()};
    const char* const pieces[] = {"x", "\xE4\xB8\x96", " ", "yy", "\t"};
    std::uint64_t state = 11;
    const auto below = [&](std::size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33) % n;
    };
    for (std::size_t round = 0; round < 12; ++round) {
        const std::string& line = lines[round % std::size(lines)];
        KeptText kept(round % 2 == 0 ? "> " : "", line + "\nafter\n" + line, 1 + round % 3);
        const int width = 10 + static_cast<int>(round % 3);
        std::size_t cursor = below(200);
        for (int step = 0; step < 80; ++step) {
            const std::size_t size = kept.text().size();
            // For nine steps the edits stay near each other; each tenth step goes anywhere in the
            // text, possibly far beyond the part laid out so far.
            if (step % 10 == 9) cursor = below(size + 1);  // a jump further on
            const std::size_t at = std::min(size, cursor);
            const std::size_t removed = below(3) == 0 ? std::min<std::size_t>(size - at, 2) : 0;
            const std::string bytes = removed > 0 && below(2) == 0 ? "" : pieces[below(5)];
            // A deletion that would take a line feed is skipped, so the text keeps its three
            // lines. With removed at 0 the test is false, as no line feed is found before at.
            if (kept.text().find('\n', at) < at + removed) continue;
            kept.replace(at, removed, bytes);
            cursor = at + bytes.size();
            const Frame want = kept.whole_frame(cursor, width, 5);
            expect_frame(kept.frame(cursor, width, 5), want.rows, want.cursor_row, want.cursor_col);
            if (HasFailure()) return;
        }
        // The end needs the lines laid out to their last row, the middle and the start then lie
        // within what is already kept. Asked in this order, the later frames also show that going
        // far on spoils nothing further up.
        for (std::size_t cursor_at : {kept.text().size(), kept.text().size() / 2, std::size_t{0}}) {
            const Frame want = kept.whole_frame(cursor_at, width, 5);
            expect_frame(kept.frame(cursor_at, width, 5), want.rows, want.cursor_row,
                         want.cursor_col);
        }
    }
}

// A line far longer than one pass of the layout is laid out for its marks
// in many passes, each going on from the last mark of the one before.
TEST(IncrementalLayout, ALineOfManyPassesMatchesTheWholeLayout) {
    const char* const pieces[] = {"lorem ", "ipsum ", "\xE4\xB8\x96\xE7\x95\x8C ",
                                  "{\"key\":12345,\"more\":[1,2,3]},", "d\xC3\xB6lor ", "\t"};
    std::string text;
    for (std::size_t k = 0; text.size() < 300000; ++k) text += pieces[(k * 7 + k / 5) % 6];
    KeptText kept("> ", text + "\nlast");
    const std::size_t middle = text.size() / 2;
    struct Step {
        std::size_t cursor;
        int width;
    };
    // The width goes from 80 to 81 and back, and marks taken at one width say nothing of the rows
    // at another. The cursor is in turn after the last line, inside the long one, at its end and
    // at its start.
    for (const Step step : {Step{kAtEnd, 80}, Step{middle, 80}, Step{text.size(), 81},
                            Step{middle, 81}, Step{0, 80}, Step{text.size() - 1, 80}}) {
        const std::size_t cursor = step.cursor == kAtEnd ? kept.text().size() : step.cursor;
        const Frame want = kept.whole_frame(cursor, step.width, 24);
        expect_frame(kept.frame(cursor, step.width, 24), want.rows, want.cursor_row,
                     want.cursor_col);
        // The comparison with the long line's first length keeps the inserted byte in that line: a
        // cursor at its end or in the line after it edits the middle instead. The frame is then
        // asked for at the same cursor, so far-off rows must follow from the edit.
        kept.replace(cursor < text.size() ? cursor : middle, 0, "x");
        const Frame after = kept.whole_frame(cursor, step.width, 24);
        expect_frame(kept.frame(cursor, step.width, 24), after.rows, after.cursor_row,
                     after.cursor_col);
    }
}

// Joining two lines (a line feed deleted) where the first hands on a colour
// and the second resets it, or the other way round, in every order: the kept
// layout, updated by the deletion, gives the frames of one laid out afresh.
TEST(IncrementalLayout, JoiningLinesOfOtherColoursEqualsAFreshLayout) {
    // The first sets bold and green and never ends them, the second ends all, and the third
    // changes the colour and clears only that, so bold from an earlier label lives on after it.
    const std::string on = "\x1b[1;32m[";
    const std::string off = "\x1b[0m]";
    const std::string part = "\x1b[31mred\x1b[39m";
    struct Scene {
        const char* what;
        std::vector<std::pair<std::string, bool>> pieces;  // text, and whether it is labelled
    };
    const Scene scenes[] = {
        {"on, then a reset", {{"a", false}, {"LL", true}, {"\nb", false}, {"RR", true},
                              {"c\nd e f\ng", false}}},
        {"a reset, then on", {{"a", false}, {"RR", true}, {"\nb", false}, {"LL", true},
                              {"c\nd\ng", false}}},
        {"on twice, then a reset", {{"LL", true}, {"\n", false}, {"LL", true}, {"\n", false},
                                    {"RR", true}, {"x\ny", false}}},
        {"on, then a partial reset", {{"a", false}, {"LL", true}, {"\nb", false}, {"PP", true},
                                      {"c\nd", false}}},
    };
    for (const Scene& scene : scenes) {
        std::string text;
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (const auto& [bytes, labelled] : scene.pieces) {
            if (labelled) spans.push_back({text.size(), bytes.size()});
            text += bytes;
        }
        // Makes the document for the text with or without one line feed. Labels that start after
        // the deleted feed move back by one; passing the text's size as feed moves none, as no
        // label starts that late.
        const auto doc_of = [&](const std::string& t, std::size_t feed) {
            Document doc{t, {}};
            for (const auto& [start, length] : spans) {
                const std::size_t at = start > feed ? start - 1 : start;
                // The labelled bytes only mark the place and the kind of a label and are never
                // shown. They are looked up in the original text because start is an offset there,
                // not in t.
                const char first = text[start];
                doc.labels.push_back({at, length, first == 'L' ? on : first == 'R' ? off : part});
            }
            return doc;
        };
        for (std::size_t feed = 0; feed < text.size(); ++feed) {
            if (text[feed] != '\n') continue;
            for (const int width : {4, 7, 30}) {
                SCOPED_TRACE(std::string(scene.what) + ", the line feed at " + std::to_string(feed) +
                             ", width " + std::to_string(width));
                IncrementalLayout kept("> ");
                const Document before = doc_of(text, text.size());
                // The frame itself isn't used. The call makes the layout keep rows and colours for
                // the text before the deletion, without which the update would have nothing old to
                // carry over.
                kept.frame(before, text.size(), width, 50);  // laid out, and kept
                std::string joined = text;
                joined.erase(feed, 1);
                const Document after = doc_of(joined, feed);
                kept.update(after, {feed, 1, 0});
                for (std::size_t cursor = 0; cursor <= joined.size(); ++cursor) {
                    // A new layout for each cursor, so no earlier frame can have left anything in
                    // the one that gives the expected result.
                    IncrementalLayout fresh("> ");
                    const Frame expected = fresh.frame(after, cursor, width, 50);
                    const Frame got = kept.frame(after, cursor, width, 50);
                    EXPECT_EQ(got.rows, expected.rows) << "cursor " << cursor;
                    EXPECT_EQ(got.cursor_row, expected.cursor_row) << "cursor " << cursor;
                    EXPECT_EQ(got.cursor_col, expected.cursor_col) << "cursor " << cursor;
                }
            }
        }
    }
}

TEST(IncrementalLayout, RewrapsAtANewWidth) {
    KeptText kept("", "aaaa bbbb cccc\nz");
    // No change is reported between the two frames, so the layout must notice the new width by
    // itself. The 14 cells of the first line need two rows at 10 and one at 20, which moves the
    // same cursor from row 1, column 5 to row 0, column 15.
    expect_frame(kept.frame(14, 10, 5), {"aaaa bbbb", "cccc", "z"}, 1, 5);
    expect_frame(kept.frame(14, 20, 5), {"aaaa bbbb cccc", "z"}, 0, 15);
}

}  // namespace
