// Edit buffer, editing operations and key decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <functional>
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

namespace input {
namespace {

class Utf8Locale : public ::testing::Environment {
public:
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};
const auto* const utf8_locale = ::testing::AddGlobalTestEnvironment(new Utf8Locale);

// ---- Scene notation: "|" is the cursor, "{" and "}" enclose a block --------

EditBuffer parse(std::string_view notation) {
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
        scene.replace(r, text.substr(r.start, r.end - r.start), Cover{"[L]"});
    }
    scene.set_cursor(cursor);
    return scene;
}

// The notation of a scene.
std::string notation(const EditBuffer& buffer) {
    const Blocks& blocks = buffer.blocks();
    const std::string_view text = buffer.text();
    std::string out;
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
        EXPECT_EQ(notation(scene), c.after) << c.what << " on " << c.before;
    }
}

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
    return [=](EditBuffer& b) { b.replace(range, bytes, cover); };
}

// The one mutation keeps the blocks sorted, apart and over their own bytes.
TEST(Replace, KeepsBlocksSortedApartAndOverTheirBytes) {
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

TEST(TextStore, ReplacesOnEitherSideAndWhenItMustGrow) {
    struct Step {
        const char* name;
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

TEST(BlockList, OverlapCountsTouchingRangesAndCursorsInside) {
    const Blocks blocks = parse("ab{cd}ef").blocks();  // block [2, 4)
    struct Case {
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
    struct Case {
        std::string text;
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
        buffer.set_cursor(c.cursor);
        const Display d = build_display(buffer);
        EXPECT_EQ(d.text, c.display) << c.text;
        EXPECT_EQ(d.cursor, c.display_cursor) << c.text;
    }
}

// The reference definition: walk cluster boundaries forward from 0.
std::size_t walk_from_start(std::string_view text, std::size_t p) {
    std::size_t r = 0;
    for (std::size_t n = render::next_grapheme(text, 0); n < p && n > r; n = render::next_grapheme(text, r)) r = n;
    return r;
}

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
        for (std::size_t p = 0; p <= text.size() + 1; ++p) {
            EXPECT_EQ(previous_grapheme_start(text, p), walk_from_start(text, p))
                << "offset " << p << " in " << ::testing::PrintToString(text);
        }
    }
}

// ---- Editing operations ----------------------------------------------------

TEST(Deletion, BackspaceAndDeleteNeverEnterABlock) {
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
    struct Case {
        unsigned char byte;
        KeyKind kind;
    } cases[] = {
        {0x01, KeyKind::CtrlA},          {0x03, KeyKind::CtrlC},
        {0x04, KeyKind::CtrlD},          {0x05, KeyKind::CtrlE},
        {0x08, KeyKind::DeleteWordBack}, {0x17, KeyKind::DeleteWordBack},
        {0x0a, KeyKind::Enter},          {0x0d, KeyKind::Enter},
        {0x0b, KeyKind::CtrlK},          {0x0e, KeyKind::CtrlN},
        {0x15, KeyKind::CtrlU},          {0x16, KeyKind::CtrlV},
        {0x7f, KeyKind::Backspace},      {0x00, KeyKind::Unrecognised},
        {0x09, KeyKind::Unrecognised},   {0x02, KeyKind::Unrecognised},
        {0x1e, KeyKind::Unrecognised},   {0x0c, KeyKind::Unrecognised},
        {0x1f, KeyKind::Undo},           {0x19, KeyKind::Redo},
        {0x0f, KeyKind::OpenBlock},      {0x1a, KeyKind::CtrlZ},
    };
    for (const Case& c : cases) {
        const KeyEvent e = classify_first_byte(c.byte);
        EXPECT_EQ(e.kind, c.kind) << int(c.byte);
        EXPECT_EQ(e.text, "") << int(c.byte);
    }
    for (unsigned char b : {' ', 'a', '~', '/'}) {
        const KeyEvent e = classify_first_byte(b);
        EXPECT_EQ(e.kind, KeyKind::Text);
        EXPECT_EQ(e.text, std::string(1, static_cast<char>(b)));
    }
}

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

TEST(KeyClassification, EscapeSequences) {
    struct Case {
        const char* tail;  // the bytes after ESC
        KeyKind kind;
    } cases[] = {
        {"\x7f", KeyKind::DeleteWordBack},  {"\x08", KeyKind::DeleteWordBack},
        {"[127;5u", KeyKind::DeleteWordBack}, {"[8;5u", KeyKind::DeleteWordBack},
        {"[118;5u", KeyKind::CtrlV},        {"[86;5u", KeyKind::CtrlV},
        {"[118;6u", KeyKind::CtrlShiftV},   {"[86;6u", KeyKind::CtrlShiftV},
        {"[118;8u", KeyKind::CtrlV},        {"[97;5u", KeyKind::Unrecognised},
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
        {"[33~", KeyKind::Delete},          {"[3;5~", KeyKind::CtrlDelete},
        {"[2~", KeyKind::Unrecognised},     {"[5~", KeyKind::Unrecognised},
        {"[6~", KeyKind::Unrecognised},     {"[200~", KeyKind::Unrecognised},
        {"[Z", KeyKind::Unrecognised},      {"[", KeyKind::Unrecognised},
        {"O", KeyKind::Unrecognised},       {"OP", KeyKind::Unrecognised},
        {"", KeyKind::Unrecognised},        {"[3", KeyKind::Unrecognised},
        {"\r", KeyKind::AltEnter},
    };
    for (const Case& c : cases) {
        const KeyEvent e = classify_escape(c.tail);
        EXPECT_EQ(e.kind, c.kind) << c.tail;
        EXPECT_EQ(e.text, "") << c.tail;
    }
    // Alt plus a key: the byte itself.
    for (const char* tail : {"x", "u", "\x1b", "\xE2"}) {
        const KeyEvent e = classify_escape(tail);
        EXPECT_EQ(e.kind, KeyKind::Text) << tail;
        EXPECT_EQ(e.text, tail);
    }
}

// Script notation: every byte arrives at once unless a gap is given.
std::vector<ScriptedByte> at_once(std::string_view bytes) {
    std::vector<ScriptedByte> script;
    for (char c : bytes) script.push_back({0, static_cast<unsigned char>(c)});
    return script;
}

std::vector<ScriptedByte> join(std::vector<ScriptedByte> a, int gap_ms, std::string_view b) {
    std::vector<ScriptedByte> rest = at_once(b);
    if (!rest.empty()) rest.front().gap_ms = gap_ms;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

std::vector<KeyEvent> read_all(const std::vector<ScriptedByte>& script) {
    return decode_script(script).events;
}

std::string describe(const std::vector<KeyEvent>& events) {
    std::string out;
    for (const KeyEvent& e : events) {
        out += std::to_string(static_cast<int>(e.kind));
        if (!e.text.empty()) out += ":" + ::testing::PrintToString(e.text);
        out += " ";
    }
    return out;
}

KeyEvent text(std::string bytes) { return KeyEvent{KeyKind::Text, std::move(bytes)}; }
KeyEvent kind(KeyKind k) { return KeyEvent{k, {}}; }
KeyEvent paste(std::string bytes) { return KeyEvent{KeyKind::Paste, std::move(bytes)}; }
KeyEvent so_far(std::string bytes) { return KeyEvent{KeyKind::PasteSoFar, std::move(bytes)}; }

TEST(KeyDecoder, WaitsTellSequencesFromSeparateKeys) {
    const std::string digits30(30, '7');
    struct Case {
        const char* what;
        std::vector<ScriptedByte> script;
        std::vector<KeyEvent> events;
    } cases[] = {
        {"lone escape", at_once("\x1b"), {kind(KeyKind::Unrecognised)}},
        {"escape, x late", join(at_once("\x1b"), 25, "x"),
         {kind(KeyKind::Unrecognised), text("x")}},
        {"escape x", join(at_once("\x1b"), 15, "x"), {text("x")}},
        {"escape escape", at_once("\x1b\x1b"), {text("\x1b")}},
        {"escape, bracket late", join(at_once("\x1b"), 21, "[A"),
         {kind(KeyKind::Unrecognised), text("["), text("A")}},
        {"escape DEL", at_once("\x1b\x7f"), {kind(KeyKind::DeleteWordBack)}},
        {"ctrl+right then a", at_once("\x1b[1;5Ca"), {kind(KeyKind::CtrlRight), text("a")}},
        {"home then x after the gap", join(at_once("\x1b[H"), 11, "x"),
         {kind(KeyKind::Home), text("x")}},
        {"home then x at once", join(at_once("\x1b[H"), 9, "x"),
         {kind(KeyKind::Unrecognised)}},
        {"shift+tab swallows a key", join(at_once("\x1b[Z"), 5, "a"),
         {kind(KeyKind::Unrecognised)}},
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
        {"empty paste", at_once("\x1b[200~\x1b[201~"), {paste("")}},
        {"application up", at_once("\x1bOA"), {kind(KeyKind::Up)}},
        {"24-byte limit", at_once("\x1b[" + digits30),
         {kind(KeyKind::Unrecognised), text("7"), text("7"), text("7"), text("7"), text("7"),
          text("7")}},
        {"escape and a lead byte", at_once("\x1b\xE2\x82\xAC"),
         {text("\xE2"), text("\x82"), text("\xAC")}},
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

// ---- Standard input ----------------------------------------------------------

// Puts the read end of a pipe on file descriptor 0 for the test's length.
class PipeOnStdin : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        saved_stdin_ = dup(STDIN_FILENO);
        ASSERT_GE(saved_stdin_, 0);
        ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        close(fds[0]);
        writer_ = fds[1];
    }
    void TearDown() override {
        close_writer();
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(write(writer_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    int saved_stdin_ = -1;
    int writer_ = -1;
};

// The terminal reads only what it is asked for: the rest stays in the
// queue for whoever reads next.
TEST_F(PipeOnStdin, ReadsWhatItIsAskedForThenReportsTheEndOfInput) {
    TtyTerminal terminal;
    EXPECT_EQ(terminal.wait(Clock::now()), WaitResult::Timeout);
    send("a\x1b[A\xE2\x82\xAC");
    EXPECT_EQ(terminal.wait(Clock::now() + std::chrono::seconds(1)), WaitResult::Ready);
    EXPECT_EQ(terminal.available(), 7u);
    EXPECT_EQ(terminal.read(1), "a");
    EXPECT_EQ(terminal.available(), 6u);
    KeyDecoder decoder;
    decoder.push(terminal.read(64), Clock::now());
    std::vector<KeyEvent> events;
    while (auto e = decoder.next(Clock::now())) events.push_back(*e);
    EXPECT_EQ(describe(events), describe({kind(KeyKind::Up), text("\xE2\x82\xAC")}));
    close_writer();
    EXPECT_EQ(terminal.wait(Clock::now() + std::chrono::seconds(1)), WaitResult::HangUp);
    try {
        terminal.read(1);
        FAIL() << "no error at the end of input";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
    }
}

// Bytes kept by one prompt are read first by the next; an interrupt
// drops them with the terminal's queue.
TEST_F(PipeOnStdin, KeptBytesComeFirstAndADiscardDropsThemWithTheQueue) {
    send("queued");
    {
        TtyTerminal terminal;
        terminal.keep_unread("kept");
    }
    TtyTerminal terminal;
    EXPECT_EQ(terminal.available(), 10u);
    EXPECT_EQ(terminal.read(64), "kept");
    EXPECT_EQ(terminal.read(2), "qu");
    terminal.keep_unread("again");
    terminal.discard_input();
    EXPECT_EQ(terminal.available(), 4u) << "a pipe has no queue to flush, only ours";
}


// ---- Undo history ----------------------------------------------------------

// A scene whose buffer records into its history; each change is one key's.
struct History {
    explicit History(std::string_view scene, std::size_t bound = undo_memory_bound)
        : buffer(parse(scene)), history(bound) {
        buffer.record_into(&history);
    }

    template <typename Edit>
    void change(EditKind kind, Edit edit, std::string_view typed = {}) {
        history.begin(kind, buffer.cursor(), now, typed);
        edit(buffer);
        history.end(buffer.cursor());
        now += std::chrono::milliseconds(50);
    }
    // Replaces [at, at + size) as a paste does.
    void paste(EditKind kind, std::size_t at, std::size_t size, std::string_view text) {
        change(kind, [&](EditBuffer& b) { paste_over(b, {at, at + size}, text); });
    }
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
        change(EditKind::Other, [](EditBuffer&) {});
    }
    // The scene after each undo, until there is nothing left to undo.
    std::vector<std::string> undo_all() {
        std::vector<std::string> scenes;
        while (buffer.undo()) scenes.push_back(notation(buffer));
        return scenes;
    }

    EditBuffer buffer;
    UndoHistory history;
    UndoClock::time_point now{};
};

using Scenes = std::vector<std::string>;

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
    const auto placeholder = [&](EditBuffer& b) {
        b.replace({b.cursor(), b.cursor()}, "[...]", loading);
    };
    History ctrl_v("a|");
    ctrl_v.change(EditKind::Placeholder, placeholder);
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
    command.change(EditKind::Typing, [&](EditBuffer& b) { b.replace({0, 5}, "/clip", loading); });
    command.paste(EditKind::Landing, 0, 5, "clip text");
    EXPECT_EQ(command.undo_all(), (Scenes{"/clip|", "|"}));
}

TEST(UndoHistory, GivesBackBlocksWithTheirLabelsAndRedoesThem) {
    const std::string long_paste(200, 'p');
    History h("ab{cd}|ef");
    h.paste(EditKind::Other, 6, 0, long_paste);  // folded into a block of its own
    const Blocks pasted = h.buffer.blocks();
    h.change(EditKind::Other, [](EditBuffer& b) { b.replace({2, 4}, ""); });
    const EditBuffer edited = h.buffer;
    ASSERT_EQ(h.buffer.blocks().size(), 1u);

    EXPECT_TRUE(h.buffer.undo());
    ASSERT_EQ(h.buffer.blocks().size(), 2u);
    EXPECT_EQ(h.buffer.blocks()[1].label, pasted[1].label);
    EXPECT_EQ(h.buffer.cursor(), 4u);
    EXPECT_TRUE(h.buffer.undo());
    EXPECT_EQ(notation(h.buffer), "ab{cd}|ef");
    EXPECT_EQ(h.buffer.blocks()[0].label, "[L]");

    EXPECT_TRUE(h.buffer.redo());
    EXPECT_TRUE(h.buffer.redo());
    EXPECT_FALSE(h.buffer.redo());
    EXPECT_EQ(notation(h.buffer), notation(edited));
    EXPECT_EQ(h.buffer.blocks()[0].label, edited.blocks()[0].label);
}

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
    EXPECT_EQ(h.undo_all(), (Scenes{"x{abc}|y"}));
}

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
        h.paste(EditKind::Other, h.buffer.cursor(), 0, "word ");
        EXPECT_LE(h.history.kept_bytes(), bound);
    }
    const std::size_t steps = h.history.undo_steps();
    EXPECT_GT(steps, 1u);
    EXPECT_LT(steps, 100u);
    // The newest step stays even when it alone is over the bound.
    const std::string big(2 * bound, 'x');
    h.change(EditKind::Other, [&](EditBuffer& b) { b.replace({0, b.text().size()}, big); });
    h.change(EditKind::Other, [](EditBuffer& b) { b.replace({0, b.text().size()}, ""); });
    EXPECT_EQ(h.history.undo_steps(), 1u);
    EXPECT_TRUE(h.buffer.undo());
    EXPECT_EQ(h.buffer.text(), big);
}

}  // namespace
}  // namespace input
