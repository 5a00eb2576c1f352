// History entries, their record, Up and Down, and the Ctrl+R search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/core.h"
#include "input/history.h"
#include "render/render.h"
#include "tests/cpp/utf8_locale.h"

namespace input {
namespace {

// Builds a list in the order of the texts, oldest first, so an entry's index is its place in the
// argument. The entries carry no blocks.
Entries entries_of(const std::vector<std::string>& texts) {
    Entries entries;
    for (const std::string& text : texts) {
        entries.push_back(std::make_shared<const HistoryEntry>(HistoryEntry{text, {}}));
    }
    return entries;
}

// Keeps the texts and drops the blocks, so that a list can be compared with a plain list of
// strings.
std::vector<std::string> texts_of(const Entries& entries) {
    std::vector<std::string> texts;
    for (const EntryPtr& entry : entries) texts.push_back(entry->text);
    return texts;
}

// Only the newest entry counts as a repeat: after a, b the text b is refused, while a is added
// once more and gives a, b, a. An addition that takes the list past max pushes out the front: a,
// b, c and then d with max 3 leave b, c, d.
TEST(HistoryEntries, EmptyAndRepeatedTextsAreNotAddedAndTheOldestGo) {
    struct Case {
        const char* name;
        std::vector<std::string> before;
        std::string text;
        std::size_t max;
        bool added;
        std::vector<std::string> after;
    } cases[] = {
        {"first", {}, "a", 3, true, {"a"}},
        {"empty", {"a"}, "", 3, false, {"a"}},
        {"same as newest", {"a", "b"}, "b", 3, false, {"a", "b"}},
        {"same as an older one", {"a", "b"}, "a", 3, true, {"a", "b", "a"}},
        {"past the maximum", {"a", "b", "c"}, "d", 3, true, {"b", "c", "d"}},
        {"maximum of one", {"a"}, "b", 1, true, {"b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Entries entries = entries_of(c.before);
        // add_entry changes the list in place, so both its result and the list are checked: a
        // refused text must leave the list as it was.
        const bool added =
            add_entry(entries, std::make_shared<const HistoryEntry>(HistoryEntry{c.text, {}}),
                      c.max);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(texts_of(entries), c.after);
    }
}

TEST(HistoryRecord, EveryTextComesBackExactlyOnOneLine) {
    const std::string long_paste(100000, 'x');
    const std::vector<std::string> texts = {
        "plain", "two\nlines", "tab\there", "quote \" and backslash \\", "ctrl \x01\x1b[2J\x7f",
        "wide \xe6\x97\xa5\xe6\x9c\xac and emoji \xf0\x9f\x98\x80", "\r\n", long_paste,
        "/ slash", "\xe2\x80\xa8 line separator"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string record = encode_record({text, {}});
        // The first line feed has to be the last byte, so a line feed inside a text must have been
        // escaped. A reader can then split a file of records at line feeds.
        EXPECT_EQ(record.find('\n'), record.size() - 1);
        for (const char c : record.substr(0, record.size() - 1)) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
            // letters of the wide text would fail the test for control bytes.
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << int(c);
        }
        // The decoder takes a line without its line feed, so the last byte is cut off here and in
        // the other tests that decode what they have encoded.
        const std::optional<HistoryEntry> back =
            decode_record(std::string_view(record).substr(0, record.size() - 1));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text, text);
        EXPECT_TRUE(back->blocks.empty());
    }
}

TEST(HistoryRecord, InvalidUtf8IsStoredRepairedAndBlocksKeepTheirRanges) {
    const std::string repaired = render::repair_utf8("a\xff\xc3z");
    const std::string record = encode_record({"a\xff\xc3z", {}});
    EXPECT_EQ(decode_record(record.substr(0, record.size() - 1))->text, repaired);

    const std::string pasted(150, 'p');
    // "see " is four bytes, so the block starts at 4 and covers the 150 pasted ones. Its label is
    // an arbitrary one, to show below that the label does not travel with the record.
    const HistoryEntry entry{"see " + pasted + " end", {{4, pasted.size(), "any label"}}};
    const std::string with_block = encode_record(entry);
    // The record holds just start and length for a block. The label is worked out again from the
    // covered text when the line is decoded.
    EXPECT_EQ(with_block, "{\"text\": \"see " + pasted +
                              " end\", \"blocks\": [{\"start\": 4, \"length\": 150}]}\n");
    const std::optional<HistoryEntry> back =
        decode_record(std::string_view(with_block).substr(0, with_block.size() - 1));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->blocks.size(), 1U);
    EXPECT_EQ(back->blocks[0].start, 4U);
    EXPECT_EQ(back->blocks[0].length, 150U);
    EXPECT_EQ(back->blocks[0].label, render::paste_label(pasted));
}

// Damage is judged on two levels. A line that is not one whole JSON object with a string under
// "text" gives no entry. A fault in the blocks gives the entry without any: the ranges [2, 4) and
// [1, 3) overlap, and the first, good by itself, goes too. Ranges that just touch, [1, 3) and [3,
// 6), both stay.
TEST(HistoryRecord, LinesThatAreNoRecordAreRefusedAndBadBlocksCostOnlyTheBlocks) {
    struct Case {
        const char* line;
        std::optional<std::string> text;  // none: refused
        // How many blocks the entry must have. Zero stands both for a record without blocks and
        // for one whose blocks were dropped.
        std::size_t blocks;
    } cases[] = {
        {"", std::nullopt, 0},
        {"garbage", std::nullopt, 0},
        {"{\"text\": \"cut", std::nullopt, 0},
        {"{\"text\": \"a\"", std::nullopt, 0},
        {"{\"text\": \"a\"} trailing", std::nullopt, 0},
        {"{\"text\": 5}", std::nullopt, 0},
        {"{\"blocks\": []}", std::nullopt, 0},
        {"[\"text\", \"a\"]", std::nullopt, 0},
        {"{\"text\": \"bad \\q escape\"}", std::nullopt, 0},
        {"{\"text\": \"raw\ttab\"}", std::nullopt, 0},
        {"{\"text\": \"\\u12\"}", std::nullopt, 0},
        {"{ \"text\" : \"spaced\" }", std::string("spaced"), 0},
        {"{\"text\": \"\\ud83d\\ude00\"}", std::string("\xf0\x9f\x98\x80"), 0},
        {"{\"text\": \"lone \\ud800\"}", std::string("lone \xef\xbf\xbd"), 0},
        {"{\"text\": \"\\u00e9\\/\"}", std::string("\xc3\xa9/"), 0},
        {"{\"future\": {\"a\": [1, true, null]}, \"text\": \"x\"}", std::string("x"), 0},
        {"{\"text\": \"abcdef\", \"blocks\": [{\"start\": 1, \"length\": 2}]}",
         std::string("abcdef"), 1},
        {"{\"text\": \"abcdef\", \"blocks\": [{\"start\": 1, \"length\": 2}, "
         "{\"start\": 3, \"length\": 3}]}",
         std::string("abcdef"), 2},
        {"{\"text\": \"abc\", \"blocks\": [{\"start\": 1, \"length\": 9}]}", std::string("abc"),
         0},
        {"{\"text\": \"abcdef\", \"blocks\": [{\"start\": 2, \"length\": 2}, "
         "{\"start\": 1, \"length\": 2}]}",
         std::string("abcdef"), 0},
        {"{\"text\": \"abc\", \"blocks\": [{\"start\": 1, \"length\": 0}]}", std::string("abc"),
         0},
        {"{\"text\": \"\xc3\xa9z\", \"blocks\": [{\"start\": 1, \"length\": 2}]}",
         std::string("\xc3\xa9z"), 0},
        {"{\"text\": \"abc\", \"blocks\": [{\"start\": \"1\", \"length\": 1}]}",
         std::string("abc"), 0},
        {"{\"text\": \"abc\", \"blocks\": 7}", std::string("abc"), 0},
        {"{\"text\": \"abc\", \"blocks\": [{\"start\": 99999999999999999999, \"length\": 1}]}",
         std::string("abc"), 0},
        {"{\"text\": \"a\", \"x\": [[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]}", std::nullopt,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<HistoryEntry> entry = decode_record(c.line);
        // Stopping here on a difference is what lets the lines below read both optionals: past the
        // continue, each of them holds a value.
        ASSERT_EQ(entry.has_value(), c.text.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->text, *c.text);
        EXPECT_EQ(entry->blocks.size(), c.blocks);
    }
}

// A Recall starts on the draft, which lies one step newer than the newest entry. With two entries,
// Up gives index 1, then 0, then None. Down goes back through 1 to the draft, and Up from there
// starts at 1 again.
TEST(HistoryRecall, UpAndDownStepThroughTheEntriesAndBackToTheDraft) {
    struct Step {
        bool older;
        RecallStep step;
        // Compared just for steps that land on an entry. The zeros in the other rows are fillers.
        std::size_t index;  // on an entry
    };
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<Step> steps;
    } cases[] = {
        {"no entries", 0, {{true, RecallStep::None, 0}, {false, RecallStep::None, 0}}},
        {"down on the draft", 2, {{false, RecallStep::None, 0}}},
        {"up to the oldest and past it", 2,
         {{true, RecallStep::Entry, 1}, {true, RecallStep::Entry, 0}, {true, RecallStep::None, 0}}},
        {"back down to the draft", 2,
         {{true, RecallStep::Entry, 1}, {true, RecallStep::Entry, 0}, {false, RecallStep::Entry, 1},
          {false, RecallStep::Draft, 0}, {false, RecallStep::None, 0},
          {true, RecallStep::Entry, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One Recall serves the whole row, so each step starts where the one before it ended.
        Recall recall;
        for (const Step& s : c.steps) {
            EXPECT_EQ(s.older ? recall.older(c.count) : recall.newer(c.count), s.step);
            if (s.step == RecallStep::Entry) {
                EXPECT_FALSE(recall.on_draft());
                EXPECT_EQ(recall.index(), s.index);
            } else if (s.step == RecallStep::Draft) {
                EXPECT_TRUE(recall.on_draft());
            }
        }
    }
}

// The entries have the indexes 0 to 5. For "make" the match is 5; Ctrl+R passes "ls" and gives 3.
// The next one passes index 2, whose text equals that of 3, and gives 0. Backspace does not search
// again: after "makeR" it returns to 5, the match held when the query was "mak".
TEST(HistorySearch, NewestMatchFirstOlderOnCtrlRAndBackspaceGoesBack) {
    const Entries entries = entries_of({"make test", "git commit", "make bench", "make bench",
                                        "ls", "make test"});
    // Each op: a character typed, 'R' for Ctrl+R, '<' for Backspace.
    struct Case {
        const char* ops;
        std::string query;
        std::optional<std::size_t> match;
    } cases[] = {
        {"", "", std::nullopt},
        {"m", "m", 5},
        {"make", "make", 5},
        {"makeR", "make", 3},                    // another text: the equal one below is passed
        {"makeRR", "make", 0},                   // "make test" again, older
        {"makeRRR", "make", 0},                  // nothing older: the match stays
        {"makeR ", "make ", 3},                  // typing goes on from the match
        {"make b", "make b", 3},
        {"git", "git", 1},
        {"gitx", "gitx", std::nullopt},
        {"gitxy<", "gitx", std::nullopt},
        {"gitx<", "git", 1},
        {"makeR<", "mak", 5},                    // the match "mak" had when it was typed
        {"<", "", std::nullopt},
        {"R", "", 5},                            // an empty query holds every entry
        {"RR", "", 4},
        {"zzzR", "zzz", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ops);
        // No runs are given here, so the search has just the entries to go by. The index is built
        // from the view and the search from the index, in that order.
        const HistoryView view{entries, 0, {}};
        SearchIndex index(view);
        HistorySearch search(index);
        // The letters R and the sign < stand for keys, so the queries in the table cannot contain
        // them.
        for (const char* op = c.ops; *op != '\0'; ++op) {
            if (*op == 'R') {
                search.next();
            } else if (*op == '<') {
                search.erase();
            } else {
                search.type(std::string(1, *op));
            }
        }
        EXPECT_EQ(search.query(), c.query);
        EXPECT_EQ(search.match(), c.match);
        // An empty query without a match is no failure, so "" and a lone Backspace must not report
        // one.
        EXPECT_EQ(search.failed(), !c.query.empty() && !c.match);
    }
}

// The runs give what the search entry by entry gives, across the ends of
// runs and of texts, with the oldest entries gone and runs shared or not.
TEST(HistorySearch, TheRunsFindWhatTheEntriesHold) {
    // Of 3000 entries the newest 2600 stay, so entry number i is found at index i - 400. "rare" is
    // in numbers 7, 507 and so on up to 2507. Numbers 2047 and 2048 meet at the end of a run:
    // "abcd" would match there if the search ran from one text into the next.
    EntryList list;
    for (int i = 0; i < 3000; ++i) {
        std::string text = "entry " + std::to_string(i) + (i % 500 == 7 ? " rare" : "");
        if (i == 2047) text = "ends with ab";
        if (i == 2048) text = "cd starts the next run";
        list.add(std::make_shared<const HistoryEntry>(HistoryEntry{text, {}}), 2600);
    }
    const HistoryView view = list.view();
    ASSERT_EQ(view.entries.size(), 2600U);
    EXPECT_EQ(view.first_number, 400U);
    EXPECT_EQ(view.runs.size(), 2U);  // runs 0 and 1; run 2 is not full
    EXPECT_EQ(view.runs.front()->first, 0U);
    // The same entries are searched with their runs and without, and both must agree with the
    // plain search over the entries.
    for (const HistoryView& v : {view, HistoryView{view.entries, view.first_number, {}}}) {
        SearchIndex index(v);
        for (const std::string query : {"rare", "abcd", "ab", "cd", "1024", "entry 5", "nothing",
                                        "", "7 rare", "entry 4"}) {
            // The bound itself is excluded. 2107 is the index of entry 2507, so that entry is out
            // of reach; 1648 is entry 2048, the first one after run 1; 623 and 624 are entries
            // 1023 and 1024.
            for (const std::size_t before : {2600, 2107, 1648, 624, 623, 1}) {
                SCOPED_TRACE(query + " before " + std::to_string(before));
                EXPECT_EQ(index.find_older(query, before), find_older(v.entries, query, before));
                // This is the whole text of entry 2507, the newest one that holds "rare", so the
                // extra argument affects a real candidate.
                const std::string unlike = "entry 2507 rare";
                EXPECT_EQ(index.find_older(query, before, unlike),
                          find_older(v.entries, query, before, unlike));
            }
        }
        EXPECT_EQ(index.find_older("rare", 2600), 2507U - 400U);
        EXPECT_EQ(index.find_older("abcd", 2600), std::nullopt);
    }
    // The newest hundred are numbers 2900 to 2999, all of them past the end of run 1 at 2047.
    list.trim(100);
    EXPECT_TRUE(list.view().runs.empty());  // every run's entries are gone
}

TEST(HistoryBuffer, AnEntryComesBackWithItsBlocksFoldedAndGoesBackOut) {
    const std::string pasted(130, 'q');
    const HistoryEntry entry{"a " + pasted + " b", {{2, pasted.size(), "[q]"}}};
    // The buffer starts with other text and a cursor in its middle, so the checks below show that
    // the entry replaces both.
    EditBuffer buffer("draft", 3);
    show_entry(buffer, entry, entry.text.size());
    EXPECT_EQ(buffer.text(), entry.text);
    EXPECT_EQ(buffer.cursor(), entry.text.size());
    ASSERT_EQ(buffer.blocks().size(), 1U);
    EXPECT_EQ(buffer.blocks()[0].start, 2U);
    EXPECT_EQ(buffer.blocks()[0].length, pasted.size());
    // A label handed over in memory is kept as it is, unlike one that has been through a record.
    EXPECT_EQ(buffer.blocks()[0].label, "[q]");
    const HistoryEntry back = entry_of(buffer);
    EXPECT_EQ(back.text, entry.text);
    EXPECT_EQ(back.blocks, entry.blocks);
}

}  // namespace
}  // namespace input
