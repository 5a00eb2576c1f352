#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>

#include "input/editor.h"
#include "input/terminal.h"

using namespace input;

namespace {

struct Locale : ::testing::Environment {
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};
const auto* const locale_env = ::testing::AddGlobalTestEnvironment(new Locale);

// A fetch whose result the test hands over when it likes.
struct FakeFetch {
    std::promise<std::string> promise;
    PendingPaste pending;

    FakeFetch(std::size_t start, std::size_t length) {
        pending.active = true;
        pending.start = start;
        pending.length = length;
        pending.result = promise.get_future();
    }
};

std::string text_of(const std::vector<std::string>& rows) {
    std::string all;
    for (const auto& row : rows) all += row + "|";
    return all;
}

}  // namespace

TEST(ComposeFrame, EmptyTextPutsCursorAfterPrompt) {
    render::Frame frame = compose_frame("> ", EditBuffer{}, 80, 24);
    ASSERT_EQ(frame.rows, std::vector<std::string>{"> "});
    EXPECT_EQ(frame.cursor_row, 0u);
    EXPECT_EQ(frame.cursor_col, 3u);
}

TEST(ComposeFrame, VisibleWindowFollowsTheCursor) {
    // Ten logical lines on a terminal three rows high.
    std::string text;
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
        render::Frame frame = compose_frame(">", EditBuffer{text, c.cursor, {}}, 20, 3);
        EXPECT_EQ(text_of(frame.rows), c.rows) << "cursor " << c.cursor;
        EXPECT_EQ(frame.cursor_row, c.cursor_row) << "cursor " << c.cursor;
    }
}

TEST(ComposeFrame, BlockIsDrawnAsItsLabel) {
    render::Frame frame = compose_frame("", EditBuffer{"ab12345cd", 7, {{2, 5, "[L]"}}}, 80, 24);
    EXPECT_EQ(frame.rows, std::vector<std::string>{"ab[L]cd"});
    EXPECT_EQ(frame.cursor_col, 6u);
}

TEST(ApplyPaste, LineEndsAndCollapsing) {
    struct Case {
        std::string clip;
        std::string text;  // after the paste into "x[...]y" with the cursor after "]"
        std::size_t cursor;
        bool collapsed;
    } cases[] = {
        {"", "xy", 1, false},
        {"a\r\nb\rc\n", "xa\nb\nc\ny", 7, false},
        {"\xFFok\xC3", "x\xEF\xBF\xBDok\xEF\xBF\xBDy", 9, false},
        {std::string(120, 'p'), "x" + std::string(120, 'p') + "y", 121, false},
        {std::string(121, 'p'), "x" + std::string(121, 'p') + "y", 122, true},
        // 122 bytes that shrink to 120 once CR LF pairs are folded stay plain.
        {std::string(59, 'p') + "\r\n" + std::string(59, 'p') + "\r\n",
         "x" + std::string(59, 'p') + "\n" + std::string(59, 'p') + "\ny", 121, false},
    };
    for (const Case& c : cases) {
        EditBuffer buffer{"x[...]y", 6, {{1, 5, std::string(loading_label), true}}};
        Blocks& blocks = buffer.blocks;
        PendingPaste pending;
        pending.active = true;
        pending.start = 1;
        pending.length = 5;
        apply_paste(pending, buffer, c.clip);
        EXPECT_EQ(buffer.text, c.text);
        EXPECT_EQ(buffer.cursor, c.cursor);
        EXPECT_FALSE(pending.active);
        EXPECT_FALSE(find_loading_block(blocks));
        ASSERT_EQ(blocks.size(), c.collapsed ? 1u : 0u);
        if (c.collapsed) {
            EXPECT_EQ(blocks[0].start, 1u);
            EXPECT_EQ(blocks[0].length, c.clip.size());
            EXPECT_EQ(blocks[0].label, render::paste_label(c.clip));
        }
    }
}

TEST(ApplyPaste, MovesCursorAndLaterBlocks) {
    EditBuffer buffer{"/clip tail 12345", 16, {{0, 5, std::string(loading_label), true}, {11, 5, "[B]"}}};
    Blocks& blocks = buffer.blocks;
    PendingPaste pending;
    pending.active = true;
    pending.length = 5;
    apply_paste(pending, buffer, "PASTED");
    EXPECT_EQ(buffer.text, "PASTED tail 12345");
    EXPECT_EQ(buffer.cursor, 17u);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].start, 12u);
    EXPECT_EQ(buffer.text.substr(blocks[0].start, blocks[0].length), "12345");
}

TEST(ApplyPaste, RegionPastTheTextIsClamped) {
    EditBuffer buffer{"ab", 2, {}};
    PendingPaste pending;
    pending.active = true;
    pending.start = 9;
    pending.length = 5;
    apply_paste(pending, buffer, "Z");
    EXPECT_EQ(buffer.text, "abZ");
    EXPECT_EQ(buffer.cursor, 3u);
}

TEST(PendingPaste, LoadingBlockFollowsEditsAndPasteLandsThere) {
    EditBuffer buffer{"ab[...]", 7, {}};
    Blocks& blocks = buffer.blocks;
    FakeFetch fetch(2, 5);
    EXPECT_FALSE(update_pending_paste(fetch.pending, buffer));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].label, loading_label);

    buffer.cursor = 1;  // type before the placeholder while the tool runs
    insert_at_cursor(buffer, "XY");
    EXPECT_FALSE(update_pending_paste(fetch.pending, buffer));
    EXPECT_EQ(fetch.pending.start, 4u);

    fetch.promise.set_value("clip");
    EXPECT_TRUE(update_pending_paste(fetch.pending, buffer));
    EXPECT_EQ(buffer.text, "aXYbclip");
    EXPECT_EQ(buffer.cursor, 3u);
    EXPECT_TRUE(blocks.empty());
    EXPECT_FALSE(fetch.pending.active);
}

TEST(PendingPaste, DeletedPlaceholderCancelsThePaste) {
    EditBuffer buffer{"ab[...]", 7, {}};
    Blocks& blocks = buffer.blocks;
    FakeFetch fetch(2, 5);
    update_pending_paste(fetch.pending, buffer);
    delete_word_back(buffer);  // removes the loading block and its bytes
    ASSERT_EQ(buffer.text, "ab");
    insert_at_cursor(buffer, "cdefgh");

    EXPECT_FALSE(update_pending_paste(fetch.pending, buffer));
    EXPECT_TRUE(blocks.empty()) << "no new loading block over the user's text";
    EXPECT_TRUE(fetch.pending.active) << "no second paste until the fetch ends";

    fetch.promise.set_value("CLIP");
    EXPECT_FALSE(update_pending_paste(fetch.pending, buffer));
    EXPECT_EQ(buffer.text, "abcdefgh");
    EXPECT_FALSE(fetch.pending.active);
}

TEST(PendingPaste, FailedFetchLeavesThePlaceholderAsText) {
    EditBuffer buffer{"x/clip", 6, {}};
    Blocks& blocks = buffer.blocks;
    FakeFetch fetch(1, 5);
    update_pending_paste(fetch.pending, buffer);
    fetch.promise.set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_FALSE(update_pending_paste(fetch.pending, buffer));
    EXPECT_EQ(buffer.text, "x/clip");
    EXPECT_TRUE(blocks.empty());
    EXPECT_FALSE(fetch.pending.active);
}

TEST(IdleTimeout, PollTimeoutsAndExpiry) {
    auto start = Clock::now();
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    struct Case {
        int timeout_ms, elapsed_ms;
        bool pending;
        int poll_ms;
        bool expired;
    } cases[] = {
        {0, 5000, false, 60000, false},  {-1, 5000, false, 60000, false},
        {1000, 0, false, 1000, false},   {1000, 400, false, 600, false},
        {1000, 1000, false, 0, true},    {1000, 5000, false, 0, true},
        {1000, 5000, true, 60, false},   {0, 0, true, 60, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(poll_timeout_ms(c.timeout_ms, start, at(c.elapsed_ms), c.pending), c.poll_ms);
        EXPECT_EQ(idle_timeout_expired(c.timeout_ms, start, at(c.elapsed_ms), c.pending),
                  c.expired);
    }
}
