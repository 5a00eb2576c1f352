// The editor's frame at a cost that does not grow with the text: the layout
// is kept per logical line in a balanced tree of lines, a line is laid out
// only when a frame first shows it (again after it, the colours it starts
// with or the width changed), a long line keeps marks where its rows can be
// laid out again alone, and a frame lays out only the rows it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "render/render.h"

namespace render {

// A region of the text drawn as its label. A label is one line's text: it
// holds no line feed.
struct LabelSpan {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string_view label;
};

// The edit text as its store keeps it: one run, or two around the gap an
// edit left there.
class SplitText {
public:
    SplitText() = default;
    template <class Text,
              class = std::enable_if_t<std::is_convertible_v<const Text&, std::string_view>>>
    SplitText(const Text& text) : head_(text) {}  // NOLINT: one run stands for the text
    SplitText(std::string_view head, std::string_view tail) : head_(head), tail_(tail) {}

    std::size_t size() const { return head_.size() + tail_.size(); }
    char operator[](std::size_t i) const {
        return i < head_.size() ? head_[i] : tail_[i - head_.size()];
    }
    // Bytes [a, b) as one run: a view of the text when one piece holds
    // them, else a copy in `scratch`.
    std::string_view run(std::size_t a, std::size_t b, std::string& scratch) const;
    // Lets `each` see bytes [a, b) in order, a run at a time.
    template <class Each>
    void each_run(std::size_t a, std::size_t b, Each each) const {
        if (a < head_.size()) each(head_.substr(a, std::min(b, head_.size()) - a));
        if (b > head_.size()) {
            const std::size_t from = std::max(a, head_.size()) - head_.size();
            each(tail_.substr(from, b - head_.size() - from));
        }
    }
    // The first offset in [a, b) that holds `c`, or b.
    std::size_t find(char c, std::size_t a, std::size_t b) const;

private:
    std::string_view head_;
    std::string_view tail_;
};

// What is laid out: the edit text, and labels sorted by start that lie
// inside it and do not overlap.
struct Document {
    SplitText text;
    std::vector<LabelSpan> labels;
};

// Bytes [at, at + removed) of the text (or the labels over them) became
// bytes [at, at + inserted).
struct TextChange {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};

// The two texts of a change: an offset before change.at is the same in
// both; one at or after the change's end in the old text (at + removed) is
// the one at or after its end in the new (at + inserted), moved by
// inserted - removed.
struct Shift {
    TextChange change;
    std::size_t old_end() const { return change.at + change.removed; }
    std::size_t new_end() const { return change.at + change.inserted; }
    // For offsets at or after the change's end only.
    std::size_t to_new(std::size_t old_offset) const;
    std::size_t to_old(std::size_t new_offset) const;
};

// One change covering `first` and then `then`, so that changes made between
// two frames are laid out once.
TextChange merge_changes(const TextChange& first, const TextChange& then);

// The rows of a frame of `rows` rows that a window of `height` rows shows:
// the first screenful while the cursor is in it; further down, the window
// ends with the cursor's row.
struct Window {
    std::size_t first = 0;
    std::size_t count = 0;
};
Window window_of(std::size_t rows, std::size_t cursor_row, std::size_t height);
// Cuts a whole frame to its window.
void cut_to_window(Frame& frame, std::size_t height);

class IncrementalLayout {
public:
    // A long line keeps a mark about every `rows_per_mark` rows, from which
    // its rows can be laid out again alone.
    explicit IncrementalLayout(std::string prompt, std::size_t rows_per_mark = 32);

    // Takes `doc` as a whole new text.
    void reset(const Document& doc);
    // `doc` is the text after `change`.
    void update(const Document& doc, const TextChange& change);
    // The frame of `doc` with the cursor at text offset `cursor`, laid out
    // at `width` and cut to `height` rows: the same frame as laying the
    // whole display string out and cutting it.
    Frame frame(const Document& doc, std::size_t cursor, int width, std::size_t height);

private:
    // A row of a line where the layout may start again: a row start (see
    // RowStart) that lies in the line's own text, outside every label.
    struct Mark {
        std::size_t offset = 0;  // text bytes of the line before it
        std::size_t row = 0;     // rows of the line above it
        std::string entry;       // the colours in force, as the row starts with them
    };
    // A line's layout: it holds while `generation` is the layout's and the
    // line starts with the colours `entry`. A line is laid out from its start
    // only as far as a frame has needed: its marks are known up to `reach`,
    // its end only once it is whole.
    struct Laid {
        std::uint64_t generation = 0;
        std::string entry;
        std::size_t reach = 0;  // text bytes of the line its marks cover
        bool whole = false;
        std::size_t rows = 0;   // when whole
        // When whole: where the next cell would go after it, and the colour
        // setting it leaves in force, as a row starts with it.
        int end_column = 1;
        std::string exit;
        std::vector<Mark> marks;  // by offset, none at 0; only in lines of many rows
    };
    struct Line {
        std::size_t bytes = 0;  // text bytes, the line feed that ends it included
        std::unique_ptr<Laid> laid;  // none until a frame shows it
    };
    // Small, as a text of short lines has a node for each. Nodes are
    // numbered by int, so a count of them fits in 32 bits.
    struct Node {
        Line line;
        std::size_t bytes = 0;  // the subtree's lines' bytes
        std::uint32_t count = 1;  // lines in the subtree
        std::uint32_t priority = 0;
        int left = -1;
        int right = -1;
    };
    struct Found {
        int node = -1;
        std::size_t index = 0;
        std::size_t byte_start = 0;
    };
    // A line of the current text, as a pass needs it.
    struct LineAt {
        std::size_t start = 0;  // its first byte in the text
        std::size_t bytes = 0;
        bool last = false;      // the text's last line: it ends without a break
    };
    // One pass over a line, from a mark up to a cut in its text.
    struct Pass {
        std::vector<std::string> rows;  // the first is the mark's row, unless dropped
        std::size_t dropped = 0;        // rows counted but not kept, before `rows`
        std::vector<Mark> starts;       // the marks the pass went by, rows counted in the line
        std::size_t cut = 0;            // the line's text offset it ended at
        bool whole = false;             // it reached the line's end
        std::string exit;               // when whole
        int end_column = 1;             // when whole
        bool cursor_placed = false;
        std::size_t cursor_row = 0;     // in the line
        std::size_t cursor_col = 1;
        bool cursor_at_end = false;     // past the whole line's display
        bool cursor_at_display_start = false;
    };

    static constexpr std::size_t no_cursor = static_cast<std::size_t>(-1);
    static constexpr std::size_t keep_none = static_cast<std::size_t>(-1);

    // Lays `line` out from `from` to text offset `until` of it (a safe cut or
    // the line's end), with the cursor at text offset `cursor` if it has one;
    // keeping its rows from row `keep_from` of the pass on, and its last.
    Pass lay_out(const Document& doc, const LineAt& line, const Mark& from, std::size_t until,
                 std::size_t cursor = no_cursor, std::size_t keep_from = 0) const;
    // Lays out from `from` over a span of text that starts at `span` bytes
    // and doubles until `enough` holds of the pass or the line ends.
    template <class Enough>
    Pass lay_out_until(const Document& doc, const LineAt& line, const Mark& from,
                       std::size_t span, std::size_t cursor, Enough enough,
                       std::size_t keep_from = 0) const;
    // The first offset of the line from `offset` on where its text may be cut
    // without changing the rows before the cut, or the line's end.
    std::size_t safe_cut(const Document& doc, const LineAt& line, std::size_t offset) const;
    std::vector<Mark> marks_of(std::vector<Mark> starts, std::size_t after_row) const;
    void lay_out_prompt();
    // The line's layout for the width and the colours it starts with now,
    // laid out only as far as it was before (if it still holds); with its
    // marks reaching past text offset `offset` of the line; laid out whole.
    const Laid& laid(const Document& doc, const Found& found);
    const Laid& laid_past(const Document& doc, const Found& found, std::size_t offset);
    const Laid& laid_whole(const Document& doc, const Found& found);
    // The colours line `index` starts with: those the last line with a
    // label before it hands on, since a line without one hands on the
    // colours it starts with. Known ones are kept for one frame or change.
    std::string entry_of(const Document& doc, std::size_t index);
    // Appends up to `count` rows of the text before row `row` of line
    // `found`, nearest first, or from that row on, in order.
    void rows_before(const Document& doc, const Found& found, std::size_t row,
                     std::size_t count, std::vector<std::string>& out);
    void rows_from(const Document& doc, const Found& found, std::size_t row, std::size_t count,
                   std::vector<std::string>& out);
    // A change inside one line that has marks: laid out again from the
    // mark before it until the rows meet the old ones. False when the
    // change is of another kind.
    bool update_inside_line(const Document& doc, const TextChange& change);
    // Where the new rows of a changed line meet the old: a row start of the
    // passes and the old mark it equals.
    struct Meeting {
        std::size_t pass = 0;
        std::size_t old = 0;
    };
    static std::size_t marks_kept(const Laid& old, const Shift& shift);
    static std::optional<Meeting> meet(const Laid& old, const std::vector<Mark>& starts,
                                       const Shift& shift);
    // Puts the touched lines in anew, to be laid out when shown.
    void update_lines(const Document& doc, const TextChange& change);
    std::vector<std::size_t> split_lines(const Document& doc, std::size_t from,
                                         std::size_t to) const;
    LineAt line_at(const Found& found) const;
    Mark line_start(const Found& found) const;
    // A mark of a line from which the cursor at a text offset is placed as
    // in the whole layout; the last mark at or before a row.
    Mark mark_by_offset(const Document& doc, const Found& found, std::size_t offset) const;
    Mark mark_by_row(const Found& found, std::size_t row) const;
    // About how many text bytes a row after mark `from` holds, as far as
    // the marks tell, with room to spare.
    std::size_t bytes_per_row(const Found& found, const Mark& from) const;
    // Rows [from, to) of a line, fewer where it ends first.
    std::vector<std::string> rows_of(const Document& doc, const Found& found, std::size_t from,
                                     std::size_t to) const;
    // The cursor's row in its line, laid out, and its column; none when no
    // cell holds it.
    std::optional<std::pair<std::size_t, std::size_t>> place_cursor(const Document& doc,
                                                                    const Found& at,
                                                                    std::size_t cursor) const;
    // Lets `change` go on in the node of line `index`.
    template <class Change>
    void change_line(std::size_t index, Change change);

    // The balanced tree of lines in text order: a treap by position.
    int make_node(Line line);
    // A tree of new lines of these lengths, in order.
    int build(const std::vector<std::size_t>& lengths);
    void release(int node);
    void pull(int node);
    std::pair<int, int> split(int node, std::size_t count);
    int merge(int left, int right);
    // Walks down to the line in which `target` of a measure (a function of
    // lines and bytes) falls, counting what lies to its left.
    template <class Measure>
    Found find(std::size_t target, Measure measure) const {
        Found found;
        int node = root_;
        while (node >= 0) {
            const Node& n = nodes_[static_cast<std::size_t>(node)];
            if (n.left >= 0) {
                const Node& l = nodes_[static_cast<std::size_t>(n.left)];
                const std::size_t m = measure(l.count, l.bytes);
                if (target < m) {
                    node = n.left;
                    continue;
                }
                target -= m;
                found.index += l.count;
                found.byte_start += l.bytes;
            }
            const std::size_t own = measure(1, n.line.bytes);
            if (target < own) {
                found.node = node;
                return found;
            }
            target -= own;
            found.index += 1;
            found.byte_start += n.line.bytes;
            node = n.right;
        }
        return found;
    }
    Found by_index(std::size_t index) const;
    Found by_byte(std::size_t offset) const;
    std::size_t line_count() const { return root_ < 0 ? 0 : nodes_[root_].count; }

    std::string prompt_;
    std::size_t rows_per_mark_;
    int width_ = 0;  // 0: nothing laid out yet
    std::uint64_t generation_ = 0;  // one more at each width
    std::unordered_map<std::size_t, std::string> entries_;  // entry_of's, by line
    std::vector<std::string> prompt_rows_;
    int prompt_column_ = 1;
    std::vector<Node> nodes_;
    std::vector<int> free_nodes_;
    int root_ = -1;
    std::uint32_t seed_ = 0x9E3779B9U;
};

}  // namespace render
