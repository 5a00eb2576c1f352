// The entries of a prompt history, the record each is stored as, the walk
// through them with Up and Down, and the search of Ctrl+R. Pure logic: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace input {

// A collapsed paste block of an entry: bytes [start, start + length) drawn
// as `label`.
struct EntryBlock {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string label;

    bool operator==(const EntryBlock& other) const {
        return start == other.start && length == other.length && label == other.label;
    }
};

struct HistoryEntry {
    std::string text;  // valid UTF-8
    std::vector<EntryBlock> blocks;
};

// Shared, never changed once made: a prompt takes a copy of the list
// without copying the texts.
using EntryPtr = std::shared_ptr<const HistoryEntry>;
using Entries = std::vector<EntryPtr>;  // oldest first

// Adds `entry` as the newest unless its text is empty or the newest's; the
// oldest go past `max_entries`. True when it was added.
bool add_entry(Entries& entries, EntryPtr entry, std::size_t max_entries);

// For the search: the texts of consecutive entries end to end, each ended
// by a NUL byte, so that one memmem passes over many entries, far faster
// than one call per entry.
struct TextRun {
    std::size_t first = 0;            // the number of its first entry
    std::string text;
    std::vector<std::size_t> starts;  // where each text starts, and the end
    std::array<std::uint32_t, 256> counts{};  // how often each byte occurs in text
};
using RunPtr = std::shared_ptr<const TextRun>;

// Entries are numbered in the order they came; run k holds the numbers
// [k * run_size, (k + 1) * run_size) that were there when it filled.
inline constexpr std::size_t run_size = 1024;

// What a prompt takes of a history: the entries and the runs that are full.
struct HistoryView {
    Entries entries;
    std::size_t first_number = 0;  // the number of entries[0]
    std::vector<RunPtr> runs;      // consecutive, each full when it was made
};

// The entries of a history, with a run made each time one fills; a full run
// never changes, so every prompt shares it.
class EntryList {
public:
    const Entries& entries() const { return entries_; }
    // add_entry's rule.
    bool add(EntryPtr entry, std::size_t max_entries);
    // The oldest go, down to max_entries.
    void trim(std::size_t max_entries);
    void clear() { *this = EntryList{}; }
    HistoryView view() const { return {entries_, dropped_, runs_}; }

private:
    Entries entries_;
    std::size_t dropped_ = 0;  // entries gone from the front: entries_[0] is number dropped_
    std::vector<RunPtr> runs_;
};

// ---- The record --------------------------------------------------------

// One JSON object on one line, "\n" included:
// {"text": "...", "blocks": [{"start": 0, "length": 130}]}
// ("blocks", byte ranges of the text, only when there are any; a block's
// label is made again from its bytes when read). Text that is not valid
// UTF-8 is written repaired.
std::string encode_record(const HistoryEntry& entry);
// The entry of a line without its "\n"; none for a line that is not such a
// record. Blocks that do not fit the text are dropped, the text kept.
std::optional<HistoryEntry> decode_record(std::string_view line);

// ---- Up and Down -------------------------------------------------------

enum class RecallStep {
    None,   // nothing to go to: the key does what it does without a history
    Entry,  // show entry index()
    Draft,  // show the text that was being written before the first step
};

// Where Up and Down stand among the entries: on the draft (the text being
// written) or on one entry. Leaving the draft is the caller's cue to keep it.
class Recall {
public:
    bool on_draft() const { return !index_; }
    std::size_t index() const { return index_.value_or(0); }
    // One entry older, among `count` entries.
    RecallStep older(std::size_t count);
    // One entry newer; past the newest, the draft.
    RecallStep newer(std::size_t count);
    // Straight to an entry (a search's match).
    void go_to(std::size_t index) { index_ = index; }

private:
    std::optional<std::size_t> index_;
};

// ---- Ctrl+R ------------------------------------------------------------

// The newest entry below `before` whose text holds `query` and differs
// from `unlike` (when given).
std::optional<std::size_t> find_older(const Entries& entries, std::string_view query,
                                      std::size_t before,
                                      std::optional<std::string_view> unlike = {});

// find_older over a history's runs: a run that does not hold the query is
// passed with one memmem. Runs the view has not got yet (the newest, not
// full) are made here when a search first reaches them.
class SearchIndex {
public:
    explicit SearchIndex(const HistoryView& view) : view_(view) {}
    std::optional<std::size_t> find_older(std::string_view query, std::size_t before,
                                          std::optional<std::string_view> unlike = {});
    const Entries& entries() const { return view_.entries; }

private:
    const TextRun& run(std::size_t k);

    const HistoryView& view_;
    std::vector<std::unique_ptr<TextRun>> own_;  // by run number past the view's runs
};

// A search back through the entries as its query is typed: always the
// newest match of the query that is no newer than the match of the query's
// shorter form.
class HistorySearch {
public:
    explicit HistorySearch(SearchIndex& index) : index_(index) {}

    // The query grows by `bytes`.
    void type(std::string_view bytes);
    // The query loses its last character; the match is the one it had then.
    void erase();
    // The next older match with another text; none left: the match stays.
    void next();

    const std::string& query() const { return query_; }
    // None: the query is empty, or no entry holds it.
    std::optional<std::size_t> match() const { return match_; }
    bool failed() const { return !query_.empty() && !match_; }

private:
    SearchIndex& index_;
    std::string query_;
    std::optional<std::size_t> match_;
    // For each character typed: the query's size and the match before it.
    struct Before {
        std::size_t query_size;
        std::optional<std::size_t> match;
    };
    std::vector<Before> typed_;
};

}  // namespace input
