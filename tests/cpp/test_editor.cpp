/*
 * Checks a line-editing prompt at two levels: first the buffer, frame and paste functions called
 * directly, then the whole editor loop run against a scripted terminal. For the loop, keys,
 * signals, resizes and screen snapshots are queued at given milliseconds before it starts, and the
 * terminal's own clock moves through them, so end times can be compared exactly. run_scripted ties
 * the parts together: it queues the keys, plugs in a clipboard whose results come from the script,
 * runs the prompt to its end and checks that raw mode was left. Whatever a test wants to happen
 * during the prompt must therefore be scheduled before that call.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include <deque>
#include <optional>

#include "input/editor.h"
#include "input/terminal.h"
#include "tests/cpp/scripted_terminal.h"

using namespace input;

namespace {

// Puts the process in a UTF-8 character locale before the first test runs; several cases below
// type, paste and draw characters of more than one byte.
struct Locale : ::testing::Environment {
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};
// The call runs while globals are initialised, ahead of the tests; the variable exists just to
// hold its result. GoogleTest takes ownership of the environment, so nothing here may delete it.
const auto* const locale_env = ::testing::AddGlobalTestEnvironment(new Locale);

// A buffer holding `text` with a fetch started by Ctrl+V at `at`, the
// cursor left at `cursor`.
EditBuffer loading_at(std::string text, std::size_t at, std::size_t cursor,
                      PendingPaste& pending) {
    // The cursor has to be at `at` first, because the placeholder goes in at the cursor. `cursor`
    // is then counted in the text that already holds the five bytes "[...]": with "xy", 1 and 6
    // the text is "x[...]y" and the cursor stands just after the bracket.
    EditBuffer buffer(std::move(text), at);
    // An EXPECT and not an ASSERT: GoogleTest's fatal assertions return without a value, which a
    // function returning a buffer cannot do.
    EXPECT_TRUE(start_paste_at_cursor(pending, buffer));
    buffer.set_cursor(cursor);
    return buffer;
}

// Ends each row with "|", the last one too, so a missing or extra empty row changes the string.
std::string text_of(const std::vector<std::string>& rows) {
    std::string all;
    for (const auto& row : rows) all += row + "|";
    return all;
}

}  // namespace

// The cursor's row counts from 0 but its column from 1: the two-column prompt fills columns 1 and
// 2, which leaves the cursor on 3.
TEST(ComposeFrame, EmptyTextPutsCursorAfterPrompt) {
    render::Frame frame = compose_frame("> ", EditBuffer(), 80, 24);
    ASSERT_EQ(frame.rows, std::vector<std::string>{"> "});
    EXPECT_EQ(frame.cursor_row, 0u);
    EXPECT_EQ(frame.cursor_col, 3u);
}

TEST(ComposeFrame, VisibleWindowFollowsTheCursor) {
    // Ten logical lines on a terminal three rows high.
    std::string text;
    // The last letter gets no line feed, so the text is exactly ten lines and 19 bytes long. Each
    // letter sits at twice its index: offset 4 is "c" on the third line, offset 6 is "d" on the
    // fourth, which no longer fits in three rows from the top.
    for (char c = 'a'; c < 'a' + 10; ++c) text += std::string(1, c) + (c < 'j' ? "\n" : "");
    struct Case {
        std::size_t cursor;
        std::string rows;
        std::size_t cursor_row;
    } cases[] = {
        {0, ">a|b|c|", 0},           // first screenful while the cursor is in it
        {4, ">a|b|c|", 2},           // cursor on the third row: still the first rows
        {6, "b|c|d|", 2},            // further down: the window ends with the cursor's row
        {text.size(), "h|i|j|", 2},  // the end of the text
    };
    for (const Case& c : cases) {
        // The buffer is built anew for each cursor, so the window is worked out from the cursor
        // alone and not from where an earlier frame had scrolled to.
        render::Frame frame = compose_frame(">", EditBuffer(text, c.cursor), 20, 3);
        EXPECT_EQ(text_of(frame.rows), c.rows) << "cursor " << c.cursor;
        EXPECT_EQ(frame.cursor_row, c.cursor_row) << "cursor " << c.cursor;
    }
}

TEST(ComposeFrame, BlockIsDrawnAsItsLabel) {
    EditBuffer buffer("ab12345cd", 0);
    // Replaces the five bytes with the same five bytes: the text stays as it was and what is added
    // is the cover, which makes them a block.
    buffer.replace({2, 7}, "12345", Cover{"[L]"});
    // Offset 7 is the end of the block. On screen "ab[L]" takes five columns, so the cursor
    // belongs on column 6, although seven bytes come before it.
    buffer.set_cursor(7);
    render::Frame frame = compose_frame("", buffer, 80, 24);
    EXPECT_EQ(frame.rows, std::vector<std::string>{"ab[L]cd"});
    EXPECT_EQ(frame.cursor_col, 6u);
}

TEST(LandPaste, LineEndsAndCollapsing) {
    // Each clip lands in "x[...]y". The table pins three rules: CR LF and a lone CR both become
    // one LF, a byte that is not valid UTF-8 becomes the three-byte replacement character, and the
    // text is collapsed when more than 120 bytes are left after that. For "\xFFok\xC3" that makes
    // 3 + 2 + 3 = 8 bytes, so the cursor ends at 9.
    struct Case {
        std::string clip;
        std::string text;  // after the paste into "x[...]y" with the cursor after "]"
        std::size_t cursor;
        // Whether the landed text becomes a labelled block. The buffer's text holds all the bytes
        // either way; collapsing changes how they are drawn.
        bool collapsed;
    } cases[] = {
        {"", "xy", 1, false},
        {"a\r\nb\rc\n", "xa\nb\nc\ny", 7, false},
        {"\r\r\nab\r", "x\n\nab\ny", 6, false},
        {"\xFFok\xC3", "x\xEF\xBF\xBDok\xEF\xBF\xBDy", 9, false},
        {std::string(120, 'p'), "x" + std::string(120, 'p') + "y", 121, false},
        {std::string(121, 'p'), "x" + std::string(121, 'p') + "y", 122, true},
        // 122 bytes that shrink to 120 once CR LF pairs are folded stay plain.
        {std::string(59, 'p') + "\r\n" + std::string(59, 'p') + "\r\n",
         "x" + std::string(59, 'p') + "\n" + std::string(59, 'p') + "\ny", 121, false},
    };
    for (const Case& c : cases) {
        PendingPaste pending;
        // Offset 6 is right after the placeholder, so the cursor has to end up right after
        // whatever replaces it.
        EditBuffer buffer = loading_at("xy", 1, 6, pending);
        ASSERT_EQ(buffer.text(), "x[...]y");
        // True for the empty clip as well: the placeholder was still there to be replaced. The
        // result is false when the user has deleted it, as a later test shows.
        EXPECT_TRUE(land_paste(pending, buffer, c.clip));
        EXPECT_EQ(buffer.text(), c.text);
        EXPECT_EQ(buffer.cursor(), c.cursor);
        EXPECT_FALSE(pending.active);
        EXPECT_FALSE(buffer.loading_range());
        const Blocks& blocks = buffer.blocks();
        ASSERT_EQ(blocks.size(), c.collapsed ? 1u : 0u);
        if (c.collapsed) {
            EXPECT_EQ(blocks[0].start, 1u);
            // Comparing with the raw clip's size works because the collapsed case is plain
            // letters, which landing neither folds nor replaces. A new collapsed case with CR LF
            // in it would need the length of the landed text instead.
            EXPECT_EQ(blocks[0].length, c.clip.size());
            EXPECT_EQ(blocks[0].label, render::paste_label(c.clip));
        }
    }
}

// Landing changes the length of the text, so what lies behind the placeholder must shift with it.
// Here five placeholder bytes give way to the six of "PASTED", and the later block moves from 5 +
// 5 + 121 = 131 to 132.
TEST(LandPaste, MovesCursorAndLaterBlocks) {
    PendingPaste pending;
    EditBuffer buffer = loading_at("tail " + std::string(121, 'b'), 0, 0, pending);
    // An empty range at the end of the text makes this a plain insertion, and 121 bytes are just
    // enough to be collapsed. The 121 letters "b" came with the initial text and not by a paste,
    // so they form no block.
    paste_over(buffer, {buffer.text().size(), buffer.text().size()}, std::string(121, 'c'));
    EXPECT_TRUE(land_paste(pending, buffer, "PASTED"));
    EXPECT_EQ(buffer.text(), "PASTEDtail " + std::string(121, 'b') + std::string(121, 'c'));
    // The cursor was put at 0, the very start of the placeholder, and still comes out behind the
    // pasted text.
    EXPECT_EQ(buffer.cursor(), 6u);
    ASSERT_EQ(buffer.blocks().size(), 1u);
    EXPECT_EQ(buffer.blocks()[0].start, 6u + 5u + 121u);
}

TEST(PendingPaste, LoadingBlockFollowsEditsAndPasteLandsThere) {
    PendingPaste pending;
    // The placeholder covers bytes 2 to 7, and the cursor is put at its end.
    EditBuffer buffer = loading_at("ab", 2, 7, pending);
    ASSERT_EQ(buffer.blocks().size(), 1u);
    // The label is what the screen shows for the placeholder; the bytes under it are the shorter
    // "[...]".
    EXPECT_EQ(buffer.blocks()[0].label, loading_label);

    buffer.set_cursor(1);  // type before the placeholder while the tool runs
    insert_at_cursor(buffer, "XY");
    // Two bytes typed in front push the placeholder from 2 to 4. Landing has to use this moved
    // range and not the offset at which the fetch began.
    EXPECT_EQ(buffer.loading_range()->start, 4u);

    EXPECT_TRUE(land_paste(pending, buffer, "clip"));
    EXPECT_EQ(buffer.text(), "aXYbclip");
    // The cursor stood before the placeholder, so landing must leave it at 3, where the user is
    // typing, and not carry it to the end of the paste.
    EXPECT_EQ(buffer.cursor(), 3u);
    EXPECT_TRUE(buffer.blocks().empty());
    EXPECT_FALSE(pending.active);
}

// Deleting the placeholder does not end the fetch: `pending` stays active until the result
// arrives, and that result is then dropped.
TEST(PendingPaste, DeletedPlaceholderCancelsThePaste) {
    PendingPaste pending;
    EditBuffer buffer = loading_at("ab", 2, 7, pending);
    delete_word_back(buffer);  // removes the loading block and its bytes
    ASSERT_EQ(buffer.text(), "ab");
    // Six bytes typed where the five-byte placeholder was. A range kept from before the deletion
    // would now cover the user's own letters, and landing would overwrite them.
    insert_at_cursor(buffer, "cdefgh");
    EXPECT_TRUE(buffer.blocks().empty()) << "no new loading block over the user's text";
    EXPECT_FALSE(start_paste_at_cursor(pending, buffer)) << "no second paste until the fetch ends";
    EXPECT_EQ(buffer.text(), "abcdefgh");

    // With no placeholder left, landing reports false and leaves the text alone, but it still
    // clears `pending`, so that a later paste can start.
    EXPECT_FALSE(land_paste(pending, buffer, "CLIP"));
    EXPECT_EQ(buffer.text(), "abcdefgh");
    EXPECT_FALSE(pending.active);
}

// A fetch that brings no text gives back what the user typed: the "/clip"
// of a command, nothing for Ctrl+V's placeholder.
TEST(PendingPaste, AFetchWithoutTextPutsBackWhatWasTyped) {
    // The first case starts its fetch with the command and the second with Ctrl+V, written as byte
    // 0x16 in the typed string.
    struct Case {
        const char* typed;
        const char* text;
    } cases[] = {{"x /clip", "x /clip"}, {"x \x16", "x "}};
    for (const Case& c : cases) {
        PendingPaste pending;
        EditBuffer buffer;
        for (const char* p = c.typed; *p != 0; ++p) {
            if (*p == 0x16) {
                start_paste_at_cursor(pending, buffer);
            } else {
                insert_at_cursor(buffer, std::string(1, *p));
                // Checked after each inserted byte. Called directly like this, the command starts
                // its fetch as soon as the final "p" is in; in the loop tests below it is the key
                // after the word that starts it.
                check_clip_command(pending, buffer, 0);
            }
        }
        // Without this stop, a command that was never recognised would leave "x /clip" in place
        // and the text check below would pass for the wrong reason.
        ASSERT_TRUE(buffer.loading_range()) << c.typed;
        // The empty result still counts as landed: the placeholder was there and is replaced by
        // what had been typed.
        EXPECT_TRUE(land_paste(pending, buffer, ""));
        EXPECT_EQ(buffer.text(), c.text);
        EXPECT_EQ(buffer.cursor(), buffer.text().size());
        EXPECT_TRUE(buffer.blocks().empty());
    }
}

// "/clip" is a command only as a word of its own.
TEST(PendingPaste, ClipIsACommandOnlyWhereAWordStarts) {
    // The start of the text, a space, a tab and a line feed all let a word begin. A slash that
    // follows a letter or another slash does not, which keeps the tails of paths and web addresses
    // from fetching the clipboard.
    const struct {
        const char* typed;
        bool command;
    } cases[] = {
        {"/clip", true},          {"a /clip", true},        {"a\t/clip", true},
        {"a\n/clip", true},       {"x.com/clip", false},    {"a/clip", false},
        {"see https://x.com/clip", false},
    };
    for (const auto& c : cases) {
        PendingPaste pending;
        EditBuffer buffer;
        for (const char* p = c.typed; *p != 0; ++p) {
            insert_at_cursor(buffer, std::string(1, *p));
            check_clip_command(pending, buffer, 0);
        }
        EXPECT_EQ(pending.active, c.command) << c.typed;
    }
}

// ---- The editor loop on a scripted terminal ----------------------------

namespace {

// Clipboard fetches whose results the script hands over: each fetch takes
// the next result, ready `after_ms` after the fetch started; no text means
// the fetch fails.
struct ScriptedClip {
    // Counted from the moment the loop asks for the clip, not from the start of the test: a fetch
    // begun at 10 with 500 here is ready at 510.
    int after_ms;
    // An empty string is not the same as no value: the first is a fetch that succeeds and brings
    // nothing, the second one that ends in an exception.
    std::optional<std::string> text;
    bool tool_found = true;
    // A view, so the characters must outlive the fetch; the cases that set it pass the editor's
    // own notice constants.
    std::string_view failure = {};
};

// Stands in for the clipboard worker. The closures it hands out, to the loop and to the terminal's
// schedule, keep a pointer to this object, so the terminal must not be driven on once the object
// is gone.
class ScriptedClipboard {
public:
    ScriptedClipboard(ScriptedTerminal& terminal, std::vector<ScriptedClip> clips)
        : terminal_(terminal), clips_(std::move(clips)) {}

    // The returned function is what the loop calls to start a paste; one call uses up one entry of
    // the script.
    ClipboardFetch fetch() {
        return [this] {
            // The promise is kept in the member, so the future stays merely unready until its time
            // comes. A local promise would be destroyed on return and make the future fail at once
            // with a broken promise.
            promises_.emplace_back();
            std::future<FetchedClip> future = promises_.back().get_future();
            // A fetch beyond the end of the script gets a future that never becomes ready, so a
            // test that starts more fetches than it lists will not see them land.
            if (fetches_ < clips_.size()) {
                const ScriptedClip clip = clips_[fetches_];
                std::size_t i = promises_.size() - 1;
                // The schedule takes absolute times, hence the current time is added. The clip and
                // the index are captured by value because both locals are gone when the callback
                // runs.
                terminal_.at(static_cast<int>(terminal_.now_ms()) + clip.after_ms, [this, i, clip] {
                    if (clip.text) {
                        promises_[i].set_value(FetchedClip{*clip.text, clip.tool_found, clip.failure});
                    } else {
                        promises_[i].set_exception(
                            std::make_exception_ptr(std::runtime_error("no clipboard")));
                    }
                    // Posted after the promise is settled, so that the loop finds the result ready
                    // when it wakes. The other way round it could wake, see nothing and go back to
                    // waiting.
                    SignalEvents woken;
                    woken.woken = true;
                    terminal_.post(woken);
                });
            }
            ++fetches_;
            return future;
        };
    }

    std::size_t fetches() const { return fetches_; }

private:
    ScriptedTerminal& terminal_;
    std::vector<ScriptedClip> clips_;
    std::deque<std::promise<FetchedClip>> promises_;
    std::size_t fetches_ = 0;
};

// Bytes that reach the terminal together at one moment. Splitting a sequence over two entries
// makes it arrive in pieces; putting many keys in one entry makes a burst.
struct Timed {
    int at_ms;
    std::string bytes;
};

struct Prompt {
    EditorMode mode = EditorMode::Input;
    // Idle time in milliseconds; 0 means the prompt has no timeout.
    int timeout_ms = 0;
    // The text the prompt opens with; run_scripted puts the cursor at its end.
    std::string initial;
    std::unordered_set<std::string> options;
};

struct Ran {
    // Keeps its default value when the loop throws. That default ends as Submitted, which is why
    // the cases that expect an error also list Submitted.
    EditOutcome outcome;
    std::string error;  // what the loop threw, if it did
};

// Runs one prompt from start to end and returns how it ended, turning a thrown runtime_error into
// a message that tables can compare. It does not return before the prompt is over, so signals,
// snapshots and failures have to be set on the terminal beforehand.
Ran run_scripted(ScriptedTerminal& terminal, const Prompt& prompt, const std::vector<Timed>& keys,
                 std::vector<ScriptedClip> clips = {}, const SignalCheck& on_signal = {},
                 const std::optional<HistoryView>& history = {}) {
    for (const Timed& key : keys) terminal.send(key.at_ms, key.bytes);
    // Lives for the length of this call. A fetch still unfinished at the end, as after Ctrl+C,
    // leaves a callback in the terminal that must not run later; callers may read the terminal
    // afterwards but should not move its clock.
    ScriptedClipboard clipboard(terminal, std::move(clips));
    Ran ran;
    try {
        PromptOptions options{prompt.mode, prompt.options, true, prompt.timeout_ms, on_signal};
        // Without a history the option keeps its default, which is what the test of a prompt
        // without one relies on.
        if (history) options.history = std::make_shared<const HistoryView>(*history);
        ran.outcome = run_editor("> ", EditBuffer(prompt.initial, prompt.initial.size()), options,
                                 terminal, clipboard.fetch());
    } catch (const std::runtime_error& e) {
        // Caught here so that the raw mode checks below also run when the loop has thrown.
        ran.error = e.what();
    }
    // One entry even when the prompt was stopped or continued in between: those are counted apart,
    // as suspends and resumes.
    EXPECT_EQ(terminal.raw_entries(), 1);
    EXPECT_FALSE(terminal.raw()) << "raw mode left on";
    return ran;
}

// Gives the ends readable names for failure messages. The switch has no default, so a compiler
// that warns about unhandled enumerators will point here when one is added; the last return covers
// values outside the enumeration.
const char* end_name(EditEnd end) {
    switch (end) {
        case EditEnd::Submitted: return "submitted";
        case EditEnd::Aborted: return "aborted";
        case EditEnd::Interrupted: return "interrupted";
        case EditEnd::TimedOut: return "timed out";
        case EditEnd::Signalled: return "signalled";
    }
    return "?";
}

}  // namespace

// One row per way a prompt can end and per way text can come in. Times are the terminal's: a
// submit at 100 that waits for a paste begun at 10 and taking 500 ends at 510, while Ctrl+C at 100
// ends at 100 though its paste was due at 5000.
TEST(EditorLoop, WaysOutTimersAndPastes) {
    const std::string long_clip(200, 'q');
    struct Case {
        const char* name;
        Prompt prompt;
        std::vector<Timed> keys;
        std::vector<ScriptedClip> clips;
        // When the terminal goes away, or -1 for never.
        int hang_up_ms;
        EditEnd end;
        std::string text;
        long long end_ms;    // -1: any time
        std::string screen;  // "": not checked; else the first row of a 120x3 screen
        std::string error;
    };
    const Prompt input{};
    // Opens with "x", so that the Enter typed at its end shows up as "x" and a line feed.
    const Prompt edit{EditorMode::Edit, 0, "x", {}};
    // The prompt ends by itself once the whole text equals an option. "yesX" in one burst ends at
    // "yes"; a pasted "yesno" does not match on the way in and needs two backspaces, the second at
    // 200.
    const Prompt yes_or_no{EditorMode::AutoReturn, 0, "", {"yes", "no"}};
    // Keys at 0, 200 and 400 each move the deadline, in the end to 700, so an Enter at 600 still
    // submits.
    const Prompt idle_300{EditorMode::Input, 300, "", {}};
    // 130 bytes, enough to be collapsed, with the slash as the block's last byte. Typing "clip"
    // right behind it spells the command in the text, but half of the word lies inside a block.
    const std::string slash_clip = std::string(129, 'p') + "/";
    // A paste block that ends in " /cli", and a "p" typed after it.
    const std::string ends_in_cli = std::string(130, 'w') + " /cli";
    std::vector<Timed> clip_after_block{{0, "\x16"}, {200, " and the rest"}};
    // " and the rest" is 13 bytes, so 13 presses of Left bring the cursor back to the end of the
    // block. The last one comes at 420, before "clip" is typed at 500.
    for (int i = 0; i < 13; ++i) clip_after_block.push_back({300 + 10 * i, "\x1b[D"});
    clip_after_block.push_back({500, "clip"});
    clip_after_block.push_back({700, "\r"});
    // Where a case lists a clip that its expected text lacks, the clip is bait: were the command
    // wrongly taken, the fetched text would turn up in the result. The 2000 letters "b" and the
    // "X" after a pasted "/clip" are such clips.
    const Case cases[] = {
        {"enter submits", input, {{0, "ab"}, {100, "\r"}}, {}, -1,
         EditEnd::Submitted, "ab", 100, "> ab", ""},
        {"ctrl+d submits an edit, enter is a newline", edit, {{0, "\r"}, {50, "\x04"}}, {}, -1,
         EditEnd::Submitted, "x\n", 50, "", ""},
        {"ctrl+c interrupts", input, {{0, "ab"}, {20, "\x03"}}, {}, -1,
         EditEnd::Interrupted, "", 20, "> ab", ""},
        {"ctrl+a aborts an edit", edit, {{30, "\x01"}}, {}, -1, EditEnd::Aborted, "", 30, "", ""},
        {"ctrl+a goes home in input", input, {{0, "bc"}, {20, "\x01"}, {40, "a\r"}}, {}, -1,
         EditEnd::Submitted, "abc", 40, "", ""},
        {"an option match submits at once", yes_or_no, {{0, "n"}, {70, "o"}}, {}, -1,
         EditEnd::Submitted, "no", 70, "> no", ""},
        {"idle timeout", idle_300, {}, {}, -1, EditEnd::TimedOut, "", 300, "", ""},
        {"a key restarts the idle timer", idle_300,
         {{0, "a"}, {200, "b"}, {400, "c"}, {600, "\r"}}, {}, -1,
         EditEnd::Submitted, "abc", 600, "", ""},
        // The fetch holds the timer off; the paste applied at 400 restarts it.
        {"an applied paste restarts the idle timer", idle_300, {{100, "\x16"}, {650, "\r"}},
         {{250, std::string("x")}}, -1, EditEnd::Submitted, "x", 650, "> x", ""},
        {"hang-up without a timeout is an error", input, {}, {}, 50,
         EditEnd::Submitted, "", -1, "", "read: terminal hung up"},
        {"hang-up with a timeout ends at once with the sentinel",
         Prompt{EditorMode::Input, 1000, "", {}}, {}, {}, 100, EditEnd::TimedOut, "", 100, "", ""},
        // The burst skips frames; the match draws the skipped one before it ends.
        {"a burst is drawn before an option match ends it", yes_or_no, {{0, "yesX"}}, {}, -1,
         EditEnd::Submitted, "yes", 0, "> yes", ""},
        {"ctrl+v pastes at the cursor", input, {{0, "ab"}, {10, "\x1b[D"}, {60, "\x16"},
                                                {500, "\r"}},
         {{100, std::string("CLIP")}}, -1, EditEnd::Submitted, "aCLIPb", 500, "> aCLIPb", ""},
        {"/clip fetches over the command", input, {{0, "a /clip "}, {300, "\r"}},
         {{100, std::string("\r\nX\r")}}, -1, EditEnd::Submitted, "a \nX\n ", 300, "", ""},
        {"a long clip is collapsed", input, {{0, "\x16"}, {300, "\r"}}, {{100, long_clip}}, -1,
         EditEnd::Submitted, long_clip, 300, "> [" + std::string(24, 'q') + " ...... " + std::string(36, 'q') + ": 39 words]", ""},
        {"submit waits for a loading paste", input, {{0, "c "}, {10, "\x16"}, {100, "\r"}},
         {{500, std::string("pasted")}}, -1, EditEnd::Submitted, "c pasted", 510, "> c pasted", ""},
        {"a paste failing at submit takes its placeholder away", input,
         {{0, "c "}, {10, "\x16"}, {100, "\r"}}, {{500, std::nullopt}}, -1,
         EditEnd::Submitted, "c ", 510, "> c", ""},
        {"ctrl+c while loading ends at once", input, {{0, "\x16"}, {100, "\x03"}},
         {{5000, std::string("late")}}, -1, EditEnd::Interrupted, "", 100, "", ""},
        {"/clip over a paste block's last byte is no command", input, clip_after_block,
         {{50, slash_clip}, {50, std::string(2000, 'b')}}, -1, EditEnd::Submitted,
         slash_clip + "clip and the rest", 700, "", ""},
        {"a bracketed paste never submits", input,
         {{0, "\x1b[200~one\r\ntwo\rthree\x1b[201~"}, {100, "\r"}}, {}, -1,
         EditEnd::Submitted, "one\ntwo\nthree", 100, "", ""},
        {"a pasted /clip is text", input, {{0, "\x1b[200~/clip\x1b[201~"}, {100, "\r"}},
         {{10, std::string("X")}}, -1, EditEnd::Submitted, "/clip", 100, "> /clip", ""},
        {"a paste matches an option only whole", yes_or_no,
         {{0, "\x1b[200~yesno\x1b[201~"}, {100, "\x7f"}, {200, "\x7f"}}, {}, -1,
         EditEnd::Submitted, "yes", 200, "", ""},
        {"a pasted option submits", yes_or_no, {{0, "\x1b[200~no\x1b[201~"}}, {}, -1,
         EditEnd::Submitted, "no", 0, "", ""},
        {"a long terminal paste is collapsed", input,
         {{0, "\x1b[200~" + long_clip + "\x1b[201~"}, {300, "\r"}}, {}, -1, EditEnd::Submitted,
         long_clip, 300, "> [" + std::string(24, 'q') + " ...... " + std::string(36, 'q') + ": 39 words]", ""},
        {"keys after the end marker are keys", input, {{0, "\x1b[200~ab\x1b[201~c\r"}}, {}, -1,
         EditEnd::Submitted, "abc", 0, "> abc", ""},
        {"a failed ctrl+v takes only its placeholder away", input, {{0, "ab\x16"}, {300, "\r"}},
         {{100, std::nullopt}}, -1, EditEnd::Submitted, "ab", 300, "> ab", ""},
        {"a /clip that a paste block's bytes begin is no command", input,
         {{0, "\x1b[200~" + ends_in_cli + "\x1b[201~"}, {100, "p"}, {200, " "}, {300, "\r"}},
         {{10, std::string("X")}}, -1, EditEnd::Submitted, ends_in_cli + "p ", 300, "", ""},
        {"a clipboard text that is an option submits as it lands", yes_or_no,
         {{0, "\x16"}, {1000, "\r"}}, {{100, std::string("yes")}}, -1, EditEnd::Submitted, "yes",
         100, "> yes", ""},
        // Landed at 1000, the paste restarts the timer; nothing ends it before.
        {"the idle timer waits while a stalled paste arrives", idle_300,
         {{0, "\x1b[200~ab"}, {1000, "cd\x1b[201~"}, {1200, "\r"}}, {}, -1,
         EditEnd::Submitted, "abcd", 1200, "> abcd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(120, 3);
        // Skipped for -1, which would otherwise be a time before the start.
        if (c.hang_up_ms >= 0) terminal.hang_up(c.hang_up_ms);
        const Ran ran = run_scripted(terminal, c.prompt, c.keys, c.clips);
        EXPECT_EQ(ran.error, c.error);
        // The outcome holds nothing but defaults when the loop threw, so there is no end, text or
        // time to compare.
        if (!c.error.empty()) continue;
        EXPECT_STREQ(end_name(ran.outcome.end), end_name(c.end));
        EXPECT_EQ(ran.outcome.text, c.text);
        if (c.end_ms >= 0) {
            EXPECT_EQ(terminal.now_ms(), c.end_ms);
        }
        if (!c.screen.empty()) {
            const std::string screen = terminal.screen().text();
            // The first row ends at the first "|" of the screen's text, so no expected row may
            // contain that character. Blanks at the end of a row are not in it: "c " after the
            // prompt shows as "> c".
            EXPECT_EQ(screen.substr(0, screen.find('|')), c.screen);
        }
    }
}

// "/clip" runs only as a word of its own, on the key that ends the word,
// which then acts as it would after the paste; typed keys one by one.
TEST(EditorLoop, ClipRunsOnTheKeyThatEndsItsWord) {
    struct Case {
        const char* typed;
        std::string text;
    };
    // The key that ends the word must not be lost: a space, a line feed or a submit takes effect
    // behind the pasted text. "/clipart" and "/clip_" go on with a word character, so the clip is
    // never asked for and the text stays as typed.
    const Case cases[] = {
        {"x /clip y\r", "x CLIP y"},
        {"x /clip\x0ey\r", "x CLIP\ny"},     // Ctrl+N
        {"x /clip\x1b\ry\r", "x CLIP\ny"},  // Alt+Enter
        {"x /clip\r", "x CLIP"},
        {"x /clip\x04", "x CLIP"},            // Ctrl+D
        {"/clip\r", "CLIP"},
        {"see /clipart/a.png\r", "see /clipart/a.png"},
        {"/clipboard is a word\r", "/clipboard is a word"},
        {"/clips /clip_ \r", "/clips /clip_ "},
        // Pasted, not typed: text.
        {"x \x1b[200~/clip\x1b[201~ \r", "x /clip "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        ScriptedTerminal terminal(80, 3);
        std::vector<Timed> keys;
        int t = 0;
        for (const char* p = c.typed; *p != 0; ++p) {
            // An escape sequence is one key.
            std::size_t n = 1;
            // A paste marker runs to its "~", which makes six bytes for ESC [200~; any other
            // escape here is Alt with one key, two bytes. Sent in pieces 100 ms apart, the ESC
            // would be taken for a key of its own.
            if (*p == '\x1b') n = p[1] == '[' ? std::string_view(p).find('~') + 1 : 2;
            // Keys come 100 ms apart and the fetch takes 10, so the paste has landed before the
            // next key is read.
            keys.push_back({t += 100, std::string(p, n)});
            // The loop's own increment steps over the last byte of the key.
            p += n - 1;
        }
        const Ran ran = run_scripted(terminal, Prompt{}, keys, {{10, std::string("CLIP")}});
        EXPECT_EQ(ran.error, "");
        EXPECT_EQ(ran.outcome.text, c.text);
    }
}

// A write can find the hang-up before any wait does (the terminal goes
// while a frame is drawn): the prompt ends as a hang-up all the same.
TEST(EditorLoop, AWriteThatFindsAHangUpIsAHangUp) {
    struct Case {
        const char* name;
        int timeout_ms;
        EditEnd end;
        std::string error;
    };
    const Case cases[] = {
        {"with a timeout: the sentinel at once", 1000, EditEnd::TimedOut, ""},
        {"without one: the hang-up's error", 0, EditEnd::Submitted, "read: terminal hung up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(80, 3);
        // Writes fail from 50 on. The "a" at 0 is still drawn; the "b" at 50 makes the loop draw
        // again, and that write is the first to meet the failure.
        terminal.fail_writes(50);
        const Ran ran = run_scripted(terminal, Prompt{EditorMode::Input, c.timeout_ms, "", {}},
                                     {{0, "a"}, {50, "b"}});
        EXPECT_EQ(ran.error, c.error);
        EXPECT_STREQ(end_name(ran.outcome.end), end_name(c.end));
        // The prompt is over in the moment of the failed write, and does not sit out the 1000 ms
        // of its timeout first.
        EXPECT_EQ(terminal.now_ms(), 50);
    }
}

// 0x1f is undo and 0x19 redo. For "one two", two undos leave "one " and then nothing, and the redo
// brings "one " back. An undo pressed while a paste is loading changes nothing, then or later: the
// text ends as "abX".
TEST(EditorLoop, UndoRedoSuspendAndAltEnter) {
    struct Case {
        const char* name;
        std::vector<Timed> keys;
        std::vector<ScriptedClip> clips;
        std::string text;
        int suspends;
    };
    const Case cases[] = {
        {"undo and redo by word", {{0, "one two"}, {100, "\x1f"}, {200, "\x1f"}, {300, "\x19"},
                                   {400, "\r"}}, {}, "one ", 0},
        {"undo waits while a paste loads", {{0, "ab\x16"}, {50, "\x1f"}, {300, "\r"}},
         {{100, std::string("X")}}, "abX", 0},
        {"one undo takes a whole ctrl+v back", {{0, "ab\x16"}, {300, "\x1f"}, {400, "\r"}},
         {{100, std::string("X")}}, "ab", 0},
        {"ctrl+z stops the job", {{0, "ab\x1a"}, {100, "c\r"}}, {}, "abc", 1},
        {"alt+enter is a new line", {{0, "a\x1b\rb"}, {100, "\r"}}, {}, "a\nb", 0},
        // A line feed ends the typed word before it, as a space does.
        {"ctrl+n ends a word's undo step", {{0, "one\x0etwo"}, {100, "\x1f"}, {200, "\r"}}, {},
         "one\n", 0},
        {"alt+enter ends a word's undo step", {{0, "one\x1b\rtwo"}, {100, "\x1f"}, {200, "\r"}},
         {}, "one\n", 0},
        {"the line feed is the word's, not a step of its own",
         {{0, "one\x0etwo"}, {100, "\x1f"}, {200, "\x1f"}, {300, "\r"}}, {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(80, 3);
        const Ran ran = run_scripted(terminal, Prompt{}, c.keys, c.clips);
        EXPECT_EQ(ran.outcome.text, c.text);
        EXPECT_EQ(terminal.suspends(), c.suspends);
    }
}

// Keys in kitty's and xterm's forms act as their legacy bytes, whether or
// not the prompt asked for them; the modified Enters make lines in every mode.
TEST(EditorLoop, ModifiedEntersWordKeysAndTheErase) {
    struct Case {
        const char* name;
        EditorMode mode;
        std::vector<Timed> keys;
        EditEnd end;
        std::string text;
        // Set where the terminal's erase character is to be 0x08. That byte then deletes one
        // character, "one two" to "one tw", instead of the word.
        bool erase_ctrl_h = false;
    };
    // In kitty's form the key code comes first, in xterm's the modifier does: 13;2u and 27;2;13~
    // are both Shift+Enter. The modifier is one plus a sum of 1 for Shift, 2 for Alt and 4 for
    // Ctrl, so 5 is Ctrl and 6 Ctrl+Shift; ":3" marks a release. Strings such as "\x1b" "b" are
    // split because a hex escape would swallow the letter b as another digit.
    const Case cases[] = {
        {"shift, ctrl and ctrl+shift enter make lines", EditorMode::Input,
         {{0, "a\x1b[13;2ub\x1b[27;5;13~c\x1b[13;6ud"}, {100, "\r"}}, EditEnd::Submitted,
         "a\nb\nc\nd"},
        {"and in edit mode", EditorMode::Edit, {{0, "a\x1b[27;2;13~b"}, {100, "\x04"}},
         EditEnd::Submitted, "a\nb"},
        {"and with autoreturn options", EditorMode::AutoReturn,
         {{0, "y\x1b[13;2u"}, {100, "\r"}}, EditEnd::Submitted, "y\n"},
        {"kitty's enter submits", EditorMode::Input, {{0, "ab"}, {100, "\x1b[13u"}},
         EditEnd::Submitted, "ab"},
        {"ctrl+c in kitty's form interrupts", EditorMode::Input, {{0, "ab\x1b[99;5u"}},
         EditEnd::Interrupted, ""},
        {"ctrl+c in xterm's form interrupts", EditorMode::Input, {{0, "ab\x1b[27;5;99~"}},
         EditEnd::Interrupted, ""},
        {"a release does nothing", EditorMode::Input,
         {{0, "a\x1b[99;5:3u\x1b[13;1:3ub"}, {100, "\r"}}, EditEnd::Submitted, "ab"},
        {"alt+b, alt+f, alt+d", EditorMode::Input,
         {{0, "one two three\x1b" "b\x1b" "b\x1b" "dX\x1b" "f!"}, {100, "\r"}}, EditEnd::Submitted,
         "one X three!"},
        {"alt+b in kitty's form", EditorMode::Input, {{0, "one two\x1b[98;3uX"}, {100, "\r"}},
         EditEnd::Submitted, "one Xtwo"},
        {"alt+e with a character of two bytes", EditorMode::Input,
         {{0, "a\x1b\xC3\xA9"}, {100, "\r"}}, EditEnd::Submitted, "a\xC3\xA9"},
        {"0x08 deletes a word", EditorMode::Input, {{0, "one two\x08"}, {100, "\r"}},
         EditEnd::Submitted, "one "},
        {"0x08 is backspace where erase is ^H", EditorMode::Input,
         {{0, "one two\x08"}, {100, "\r"}}, EditEnd::Submitted, "one tw", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(80, 3);
        if (c.erase_ctrl_h) terminal.erase_ctrl_h();
        Prompt prompt;
        prompt.mode = c.mode;
        // Given in every mode. No case's text is ever just "n" on the way, so no option match can
        // end a prompt early.
        prompt.options = {"n"};
        const Ran ran = run_scripted(terminal, prompt, c.keys);
        EXPECT_EQ(end_name(ran.outcome.end), end_name(c.end));
        EXPECT_EQ(ran.outcome.text, c.text);
    }
}

TEST(EditorLoop, LoadingLabelShowsWhileTheToolRuns) {
    ScriptedTerminal terminal(40, 3);
    std::string during;
    // Runs inside run_scripted, when the clock passes 50: after Ctrl+V at 0 and before the clip
    // arrives at 100. By the time the call returns, the label has gone.
    terminal.at(50, [&] { during = terminal.screen().text(); });
    run_scripted(terminal, Prompt{}, {{0, "a\x16"}, {300, "\r"}}, {{100, std::string("b")}});
    EXPECT_EQ(during.substr(0, during.find('|')), "> a[loading clipboard...]");
}

// A paste that brings no text says so in place of its label for two
// seconds; a submit waiting for a paste says that it waits.
TEST(EditorLoop, NoticesAndTheWaitingLabel) {
    struct Seen {
        int at_ms;
        std::string row;  // the first row of a 40x3 screen
    };
    struct Case {
        const char* name;
        Prompt prompt;
        std::vector<Timed> keys;
        ScriptedClip clip;
        // Moments during the prompt at which the first row is read. A clip landing at 100 shows
        // its notice until 2100, so the samples at 1000 and 2200 lie on either side of its end.
        std::vector<Seen> seen;
        std::string text;
        // For the idle case this is 100 + 3000 = 3100: counted from the landing, and not from 2100
        // when the notice goes away.
        long long end_ms;
    };
    const Prompt idle_3000{EditorMode::Input, 3000, "", {}};
    const Case cases[] = {
        {"an empty clipboard", Prompt{}, {{0, "ab\x16"}, {2500, "\r"}}, {100, std::string()},
         {{1000, "> ab[clipboard empty]"}, {2200, "> ab"}}, "ab", 2500},
        {"a tool that fails", Prompt{}, {{0, "ab\x16"}, {2500, "\r"}}, {100, std::nullopt},
         {{1000, "> ab[clipboard empty]"}, {2200, "> ab"}}, "ab", 2500},
        {"no tool for /clip", Prompt{}, {{0, "x /clip "}, {2500, "\r"}},
         {100, std::string(), false},
         {{1000, "> x [no clipboard tool]"}, {2200, "> x /clip"}}, "x /clip ", 2500},
        {"a tool killed at its bound", Prompt{}, {{0, "ab\x16"}, {2500, "\r"}},
         {100, std::string(), true, input::timed_out_notice},
         {{1000, "> ab[clipboard tool timed out]"}, {2200, "> ab"}}, "ab", 2500},
        {"a tool that could not start", Prompt{}, {{0, "x /clip "}, {2500, "\r"}},
         {100, std::string(), true, input::not_started_notice},
         {{1000, "> x [clipboard tool did not start]"}, {2200, "> x /clip"}}, "x /clip ",
         2500},
        {"a key takes the notice away", Prompt{}, {{0, "ab\x16"}, {500, "c"}, {800, "\r"}},
         {100, std::string(), false}, {{400, "> ab[no clipboard tool]"}, {600, "> abc"}}, "abc",
         800},
        // Landed at 100, the idle timer runs from there, the notice's end aside.
        {"the notice does not hold the idle timer", idle_3000, {{0, "\x16"}},
         {100, std::string()}, {{1000, "> [clipboard empty]"}, {2200, ">"}}, "", 3100},
        {"a submit waits for the paste", Prompt{}, {{0, "a\x16"}, {100, "\r"}},
         {500, std::string("b")}, {{50, "> a[loading clipboard...]"},
                                   {300, "> a[waiting for clipboard...]"}}, "ab", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(40, 3);
        // Sized before the callbacks are made, since they write into its elements later; it must
        // not be resized after that. The index is captured by value, as the loop variable is gone
        // when they run.
        std::vector<std::string> rows(c.seen.size());
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            terminal.at(c.seen[i].at_ms, [&terminal, &rows, i] {
                const std::string screen = terminal.screen().text();
                rows[i] = screen.substr(0, screen.find('|'));
            });
        }
        const Ran ran = run_scripted(terminal, c.prompt, c.keys, {c.clip});
        for (std::size_t i = 0; i < c.seen.size(); ++i) {
            EXPECT_EQ(rows[i], c.seen[i].row) << "at " << c.seen[i].at_ms << " ms";
        }
        EXPECT_EQ(ran.outcome.text, c.text);
        EXPECT_EQ(terminal.now_ms(), c.end_ms);
    }
}

// Typed fast or slowly, the same keys leave the same screen, scrolling
// included: here a landed paste or a deleting key shortens a three-row text
// while the prompt sits on the last line.
TEST(EditorLoop, ABurstLeavesTheScreenOfSlowTyping) {
    // The screen is ten columns by four rows and three lines of earlier output put the prompt on
    // the last one, so growing to three rows scrolls. A burst that skipped the tall frame would
    // scroll less than slow typing does and leave other rows on the screen.
    struct Case {
        const char* name;
        std::string typed;
        std::string text;
        std::string screen;
    } cases[] = {
        {"a paste lands shorter", "abcdefghijklmn /clip z", "abcdefghijklmn x z",
         "> abcdefgh|ijklmn x z|||"},
        {"ctrl+u deletes the line", "abcdefghijklmnopqrst\x15z", "z", "h3|> z|||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Types the whole text with `gap_ms` between keys and returns the final screen. With a gap
        // of 0 all the keys are there at once and the loop may skip frames between them.
        auto screen_after = [&](int gap_ms) {
            ScriptedTerminal terminal(10, 4);
            terminal.preface("h1\r\nh2\r\nh3\r\n");
            std::vector<Timed> keys;
            int t = 0;
            for (char k : c.typed) keys.push_back({t += gap_ms, std::string(1, k)});
            // Enter comes 100 ms after the last key in both runs, so the burst has been dealt with
            // and its paste has landed before the prompt ends.
            keys.push_back({t + 100, "\r"});
            const Ran ran = run_scripted(terminal, Prompt{}, keys, {{0, std::string("x")}});
            EXPECT_EQ(ran.outcome.text, c.text);
            return terminal.screen().text();
        };
        const std::string slow = screen_after(20);
        // The slow run is held to a written-out screen first; comparing the two runs alone would
        // also pass if both were wrong in the same way.
        EXPECT_EQ(slow, c.screen);
        EXPECT_EQ(screen_after(0), slow);
    }
}

TEST(EditorLoop, NarrowTerminalIsLaidOutAsTenColumns) {
    // The terminal reports five columns while the screen behind it has 30, so the line breaks seen
    // are the editor's own and not the screen's wrapping. "> abcdefgh" fills exactly ten columns.
    ScriptedTerminal terminal(TerminalSize{5, 4}, 30, 4);
    run_scripted(terminal, Prompt{}, {{0, "abcdefghijkl"}, {100, "\r"}});
    EXPECT_EQ(terminal.screen().text().substr(0, 16), "> abcdefgh|ijkl|");
}

// The real worker thread, with no clipboard tool to be found: the paste
// lands empty on a submit, and Ctrl+C does not wait for the worker.
TEST(EditorLoop, RealClipboardWorker) {
    ::setenv("PATH", "/nonexistent", 1);
    // These changes last for the rest of the process. The tests that follow use scripted fetches,
    // so they do not depend on them.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMUX", "TERMUX_VERSION"}) {
        ::unsetenv(name);
    }
    for (const char* last_key : {"\r", "\x03"}) {
        ScriptedTerminal terminal(40, 3);
        // The scripted terminal cannot hear the real wake: the fetch is
        // waited for here, and its wake told to the script.
        const ClipboardFetch real = [&terminal] {
            // Starts the real fetch, then blocks until it is finished, so the wake posted below
            // finds a result that is ready. Real time passes here but the script's clock stands
            // still.
            std::future<FetchedClip> text = fetch_clipboard_text(clipboard::StopToken());
            text.wait();
            SignalEvents woken;
            woken.woken = true;
            terminal.post(woken);
            return text;
        };
        // Ctrl+V and the last key arrive in one burst, so the Enter or the Ctrl+C is already
        // queued when the paste starts.
        terminal.send(0, std::string("ab\x16") + last_key);
        const EditOutcome outcome =
            run_editor("> ", EditBuffer(), PromptOptions{}, terminal, real);
        EXPECT_STREQ(end_name(outcome.end),
                     end_name(*last_key == '\r' ? EditEnd::Submitted : EditEnd::Interrupted));
        EXPECT_EQ(outcome.text, *last_key == '\r' ? "ab" : "");
    }
    // Asks the worker directly whether it found a tool, which shows that the empty pastes above
    // came from a missing tool and not from an empty clipboard.
    EXPECT_FALSE(fetch_clipboard_text(clipboard::StopToken()).get().tool_found);
}

// Signals reach the loop as events of its wait: each case says when they
// come, what the host's check answers, and how the prompt goes on.
TEST(EditorLoop, ReactsToSignals) {
    // The flags are given by position: resized, stopped, continued, then a signal for the host.
    constexpr SignalEvents host{false, false, false, true};
    constexpr SignalEvents stop{false, true, false, false};
    constexpr SignalEvents continued{false, false, true, false};
    constexpr SignalEvents resized{true, false, false, false};
    std::vector<std::pair<int, SignalEvents>> continue_storm;
    // From 7 to 994 in steps of 7 makes 142 signals. Each one takes raw mode again and draws
    // afresh, so the case expects 142 resumes and 143 drawings with the first one included.
    for (int t = 7; t < 1000; t += 7) continue_storm.push_back({t, continued});
    struct Case {
        const char* name;
        int timeout_ms;
        std::vector<std::pair<int, SignalEvents>> signals;
        // True makes the prompt end as Signalled at the time of the signal; false lets it go on.
        bool check_ends;  // what the host's check answers
        EditEnd end;
        long long end_ms;
        int checks, suspends, resumes;
        // Shows whether a signal caused a fresh drawing: a stop and a continue each add one, while
        // a host signal, or a resize that leaves the size as it was, adds none.
        int drawings;  // writes that draw the prompt's row whole
    };
    const Case cases[] = {
        {"a host signal runs the check, editing goes on", 0, {{100, host}}, false,
         EditEnd::Submitted, 2000, 1, 0, 0, 1},
        {"the check ends the prompt at once", 0, {{100, host}}, true,
         EditEnd::Signalled, 100, 1, 0, 0, 1},
        // Each interrupted wait goes on with what remains of the idle time.
        {"signals never stretch the idle timeout", 1000,
         {{200, host}, {400, host}, {900, host}, {950, host}}, false,
         EditEnd::TimedOut, 1000, 4, 0, 0, 1},
        {"a stop leaves the frame, stops, and draws it afresh", 0, {{100, stop}}, false,
         EditEnd::Submitted, 2000, 0, 1, 0, 2},
        {"a continue takes raw mode again and draws afresh", 0, {{100, continued}}, false,
         EditEnd::Submitted, 2000, 0, 0, 1, 2},
        // Only keys and applied pastes are activity.
        {"a continue never restarts the idle timer", 300, {{200, continued}}, false,
         EditEnd::TimedOut, 300, 0, 0, 1, 2},
        {"a stop never restarts the idle timer", 300, {{200, stop}}, false,
         EditEnd::TimedOut, 300, 0, 1, 0, 2},
        {"a resize never restarts the idle timer", 300, {{200, resized}}, false,
         EditEnd::TimedOut, 300, 0, 0, 0, 1},
        {"a continue every 7 ms leaves the idle timeout as it is", 1000, continue_storm, false,
         EditEnd::TimedOut, 1000, 0, 0, 142, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(40, 6);
        for (const auto& [at_ms, events] : c.signals) terminal.signal(at_ms, events);
        int checks = 0;
        const SignalCheck check = [&] {
            ++checks;
            return c.check_ends;
        };
        // The Enter at 2000 ends the prompts that neither a signal nor the timeout has ended, so
        // 2000 as the end time means that editing went on.
        const Ran ran = run_scripted(terminal, Prompt{EditorMode::Input, c.timeout_ms, "ab", {}},
                                     {{2000, "\r"}}, {}, check);
        EXPECT_STREQ(end_name(ran.outcome.end), end_name(c.end));
        EXPECT_EQ(terminal.now_ms(), c.end_ms);
        EXPECT_EQ(checks, c.checks);
        EXPECT_EQ(terminal.suspends(), c.suspends);
        EXPECT_EQ(terminal.resumes(), c.resumes);
        int drawings = 0;
        for (const std::string& write : terminal.writes()) {
            // Looks for the row followed by the erase to the end of the line, which marks it as
            // drawn whole. The comparison adds 0 or 1, so a write counts once however often the
            // row occurs in it.
            drawings += write.find("> ab\x1b[K") != std::string::npos;
        }
        EXPECT_EQ(drawings, c.drawings);
    }
}

// A resize redraws at once, at the new size, from the top of the old
// frame: neither a stale row nor a second copy of the prompt stays.
TEST(EditorLoop, ResizeRedrawsAtTheNewSize) {
    // With the prompt the text takes 52 columns: two rows at a width of 40, a single one at 80. A
    // redraw that did not start from the top of the old two rows would leave one of them behind.
    const std::string text(50, 'a');
    struct Case {
        const char* name;
        TerminalSize from, to;
        std::string screen;  // at 150, between the resize at 100 and Enter at 500
    };
    const Case cases[] = {
        {"wider", {40, 6}, {80, 6}, "> " + text + "|||||||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(c.from, 80, 8);
        // A line of the host's output above the prompt; the redraw must not climb over it.
        terminal.preface("host\r\n");
        terminal.resize(100, c.to);
        std::string after;
        terminal.at(150, [&] { after = terminal.screen().text(); });
        const Ran ran = run_scripted(terminal, Prompt{}, {{0, text}, {500, "\r"}});
        EXPECT_EQ(ran.outcome.text, text);
        EXPECT_EQ(after, "host|" + c.screen);
    }
}

// A signal that comes while a key's bytes or a paste are still arriving
// waits for the loop: the key and the paste arrive whole.
TEST(EditorLoop, SignalsNeverCutAKeyOrAPaste) {
    // The signal at 3 falls between the ESC [ and the "D" of a Left key, the one at 53 between the
    // halves of a paste. Left puts the cursor between "a" and "b", and the paste has to land there
    // in one piece.
    constexpr SignalEvents resized{true, false, false, false};
    ScriptedTerminal terminal(40, 3);
    terminal.signal(3, resized);
    terminal.signal(53, resized);
    const Ran ran = run_scripted(terminal, Prompt{},
                                 {{0, "ab\x1b["}, {6, "D"},
                                  {50, "\x1b[200~one\r"}, {56, "two\x1b[201~"}, {100, "\r"}});
    EXPECT_EQ(ran.outcome.text, "aone\ntwob");
}

namespace {

// Entries are given oldest first: the first Up recalls the last one in the list.
HistoryView history_of(const std::vector<HistoryEntry>& entries) {
    EntryList list;
    for (const HistoryEntry& entry : entries) {
        list.add(std::make_shared<const HistoryEntry>(entry), entries.size());
    }
    return list.view();
}

}  // namespace

TEST(EditorLoop, HistoryRecallSearchAndTheBlocksOfTheSubmit) {
    const std::string pasted(130, 'p');
    // The third entry's block starts at 2, behind "x ", and covers all 130 letters.
    const HistoryView history =
        history_of({{"make test", {}}, {"a\nb", {}}, {"x " + pasted, {{2, pasted.size(), "[p]"}}}});
    // Up twice reaches "a\nb" with the cursor at its end, so a third Up goes to its first line and
    // not to an older entry, and "!" makes "a!\nb". A key that is no part of a search first takes
    // the match: Left steps back from the end of "make test", which gives "make tes!t". The lone
    // Esc is kept 100 ms from the Enter because the two together would be Alt+Enter.
    struct Case {
        const char* name;
        std::vector<Timed> keys;
        std::string text;
        // How many blocks are handed over with the submitted text: a recalled block comes back as
        // one, but an opened one is plain text.
        std::size_t blocks;
    } cases[] = {
        {"up: the newest, its block folded", {{0, "\x1b[A"}, {100, "\r"}}, "x " + pasted, 1},
        {"up, ctrl+o opens the block", {{0, "\x1b[A"}, {100, "\x0f"}, {200, "\r"}},
         "x " + pasted, 0},
        {"up up: inside a multi-line entry up moves a line",
         {{0, "\x1b[A"}, {100, "\x1b[A"}, {200, "\x1b[A"}, {300, "!\r"}}, "a!\nb", 0},
        {"down past the newest: the draft", {{0, "dr"}, {50, "\x1b[A"}, {100, "\x1b[B"},
                                             {200, "\r"}}, "dr", 0},
        {"ctrl+r, enter takes the match, enter submits",
         {{0, "\x12test"}, {100, "\r"}, {200, "\r"}}, "make test", 0},
        {"ctrl+r, esc keeps the text", {{0, "dr\x12test"}, {100, "\x1b"}, {200, "\r"}}, "dr", 0},
        {"ctrl+r, undo after taking the match", {{0, "dr\x12test"}, {100, "\r"}, {200, "\x1f"},
                                                 {300, "\r"}}, "dr", 0},
        {"undo while searching: the match is taken in, then taken back",
         {{0, "dr\x12test"}, {100, "\x1f"}, {200, "\r"}}, "dr", 0},
        {"a key while searching: the match, then the key", {{0, "dr\x12test"}, {100, "\x1b[D"},
                                                           {200, "!\r"}}, "make tes!t", 0},
        {"ctrl+c in a search interrupts", {{0, "\x12te"}, {100, "\x03"}}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal terminal(80, 5);
        const Ran ran = run_scripted(terminal, Prompt{}, c.keys, {}, {}, history);
        EXPECT_EQ(ran.outcome.text, c.text);
        EXPECT_EQ(ran.outcome.blocks.size(), c.blocks);
    }
}

TEST(EditorLoop, WithoutAHistoryUpAndCtrlRDoAsBefore) {
    ScriptedTerminal terminal(80, 5);
    // With one line and no history Up goes to the start of the text and Ctrl+R does nothing, not
    // even open a search that would take the "x". The letter therefore lands in front.
    const Ran ran = run_scripted(terminal, Prompt{}, {{0, "ab\x1b[A\x12x"}, {100, "\r"}});
    EXPECT_EQ(ran.outcome.text, "xab");
}

// Keys decoded one byte at a time leave what follows them in the terminal's
// queue: the reader after the prompt (input(), a child) finds it there. No
// read takes more than a byte while an escape sequence or a UTF-8 character
// is still being decoded.
TEST(EditorLoop, ReadsNeverReachPastTheKeyBeingDecoded) {
    const struct {
        std::string keys;
        std::string text;
    } cases[] = {
        {"\x1b[D\r", ""},
        {"\xC3\xA9\r", "\xC3\xA9"},
        {"\x1b[1;5C\xE2\x82\xAC\r", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        ScriptedTerminal terminal(40, 3);
        // The five bytes of "later" are already in the queue when Enter is decoded, so a read of
        // more than one byte could carry some of them off.
        const Ran ran = run_scripted(terminal, Prompt{}, {{0, c.keys + "later"}});
        EXPECT_EQ(ran.outcome.text, c.text);
        EXPECT_EQ(terminal.unread(), 5u) << "bytes after Enter left the terminal's queue";
        // Nothing may be set aside for the next prompt either: the bytes have to be in the
        // terminal itself, where a reader that is not this editor can find them.
        EXPECT_EQ(terminal.kept(), "");
        for (const std::size_t size : terminal.reads()) EXPECT_EQ(size, 1u);
    }
}

// Keys typed while a submit waits for a loading paste are not this
// prompt's: they go, whole and in order, to the next one.
TEST(EditorLoop, KeysTypedWhileASubmitWaitsGoToTheNextPrompt) {
    ScriptedTerminal terminal(40, 3);
    // The paste runs from 0 to 500 and Enter comes at 100, so the keys at 200 and 300 fall into
    // the wait. They appear neither in this prompt's text nor decoded: the Left key and the
    // two-byte character are passed on as raw bytes.
    const Ran ran = run_scripted(terminal, Prompt{},
                                 {{0, "a\x16"}, {100, "\r"}, {200, "next"}, {300, "\x1b[D\xC3\xA9"}},
                                 {{500, std::string("b")}});
    EXPECT_EQ(ran.outcome.text, "ab");
    EXPECT_EQ(terminal.kept(), "next\x1b[D\xC3\xA9");
}

// A prompt ended by the host's signal handler (its exception) drops what was
// typed ahead, as an interrupt does: the bytes in the terminal's queue and a
// key the decoder had begun.
TEST(EditorLoop, ASignalHandlersExceptionDropsWhatWasTypedAhead) {
    ScriptedTerminal terminal(40, 3);
    terminal.signal(100, SignalEvents{false, false, false, true});
    // 0xC3 at 95 is the first half of a two-byte character whose second half never comes, so the
    // decoder holds it when the signal arrives. "ahead" and its Enter are queued in the same
    // millisecond as the signal and must not submit the prompt.
    const Ran ran = run_scripted(terminal, Prompt{}, {{0, "ab"}, {95, "\xC3"}, {100, "ahead\r"}},
                                 {}, [] { return true; });
    EXPECT_STREQ(end_name(ran.outcome.end), end_name(EditEnd::Signalled));
    EXPECT_EQ(terminal.discards(), 1);
    // Nothing left in the queue and nothing kept: what was typed ahead reaches neither a later
    // reader nor the next prompt.
    EXPECT_EQ(terminal.unread(), 0u);
    EXPECT_EQ(terminal.kept(), "");
}

// Under a flood of input that never runs dry (it comes faster than the
// prompt reads it), a signal is still taken within one queue of reads.
TEST(EditorLoop, AFloodOfInputNeverHoldsASignalUp) {
    constexpr std::size_t queue = 50;
    ScriptedTerminal terminal(40, 3);
    terminal.slow_reads(1, queue);
    std::vector<Timed> flood;
    // Two bytes each millisecond for 3000 ms, far past the signal at 100, so a loop that waited
    // for the input to pause before it looked at signals would overrun the limit checked below.
    for (int t = 0; t < 3000; ++t) flood.push_back({t, "xy"});
    terminal.signal(100, SignalEvents{false, false, false, true});
    const Ran ran = run_scripted(terminal, Prompt{}, flood, {}, [] { return true; });
    EXPECT_STREQ(end_name(ran.outcome.end), end_name(EditEnd::Signalled));
    // Guards the test itself: had the queue been emptied, the signal could have been taken in an
    // ordinary pause and the time limit would prove nothing.
    EXPECT_GT(terminal.unread(), 0u) << "the flood ran dry";
    // The signal comes at 100 and the queue holds 50, so the prompt has to be over by 150.
    EXPECT_LE(terminal.now_ms(), 100 + static_cast<long long>(queue));
}
