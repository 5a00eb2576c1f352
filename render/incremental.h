// The editor's frame at a cost that does not grow with the text: the layout
// is kept per logical line, each line's rows stay until that line, a label
// on it or the width changes, and the cursor's row and the visible window
// are found from the lines' row counts kept in a balanced tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// What is laid out: the edit text, and labels sorted by start that lie
// inside it and do not overlap.
struct Document {
    std::string_view text;
    std::vector<LabelSpan> labels;
};

// Bytes [at, at + removed) of the text (or the labels over them) became
// bytes [at, at + inserted).
struct TextChange {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::size_t inserted = 0;
};

// One change covering `first` and then `then`, so that changes made between
// two frames are laid out once.
TextChange merge_changes(const TextChange& first, const TextChange& then);

// Keeps the first screenful while the cursor is in it; further down the
// window ends with the cursor's row.
void cut_to_window(Frame& frame, std::size_t height);

class IncrementalLayout {
public:
    explicit IncrementalLayout(std::string prompt);

    // Takes `doc` as a whole new text.
    void reset(const Document& doc);
    // `doc` is the text after `change`.
    void update(const Document& doc, const TextChange& change);
    // The frame of `doc` with the cursor at text offset `cursor`, laid out
    // at `width` and cut to `height` rows: the same frame as laying the
    // whole display string out and cutting it.
    Frame frame(const Document& doc, std::size_t cursor, int width, std::size_t height);

private:
    struct Line {
        std::size_t bytes = 0;  // text bytes, the line feed that ends it included
        std::size_t rows = 0;
        int end_column = 1;     // where the next cell would go after it
        std::string exit;       // the colour setting it leaves in force, as a row starts with it
        std::vector<std::string> drawn;  // its rows, kept while it is on the screen
    };
    struct Node {
        Line line;
        std::uint32_t priority = 0;
        int left = -1;
        int right = -1;
        std::size_t count = 1;  // lines in the subtree
        std::size_t bytes = 0;  // their bytes
        std::size_t rows = 0;   // their rows
    };
    struct Found {
        int node = -1;
        std::size_t index = 0;
        std::size_t byte_start = 0;
        std::size_t row_start = 0;
    };
    struct LaidOut {
        std::vector<std::string> rows;
        std::string exit;
        int end_column = 1;
        bool cursor_placed = false;
        std::size_t cursor_row = 0;
        std::size_t cursor_col = 1;
        std::size_t display_cursor = 0;  // where the cursor lands in the line's display
        std::size_t display_size = 0;
    };

    static constexpr std::size_t no_cursor = static_cast<std::size_t>(-1);

    // Lays out the line of `bytes` at `start`, after the colours `entry`
    // (a colour setting, or nothing). The last line ends without a break.
    LaidOut lay_out(const Document& doc, std::size_t start, std::size_t bytes, bool last,
                    const std::string& entry, std::size_t cursor = no_cursor) const;
    void lay_out_into(Line& line, const Document& doc, std::size_t start, bool last,
                      const std::string& entry) const;
    void lay_out_prompt();
    void lay_out_all(const Document& doc);
    std::vector<std::size_t> split_lines(const Document& doc, std::size_t from,
                                         std::size_t to) const;
    // The colours the line before line `index` (> 0) hands on.
    std::string entry_of(std::size_t index) const;
    const std::vector<std::string>& drawn_rows(const Document& doc, const Found& at);

    // The balanced tree of lines in text order: a treap by position.
    int make_node(Line line);
    void release(int node);
    void pull(int node);
    std::pair<int, int> split(int node, std::size_t count);
    int merge(int left, int right);
    // Walks down to the line in which `target` of a measure (a function of
    // lines, bytes and rows) falls, counting what lies to its left.
    template <class Measure>
    Found find(std::size_t target, Measure measure) const {
        Found found;
        int node = root_;
        while (node >= 0) {
            const Node& n = nodes_[static_cast<std::size_t>(node)];
            if (n.left >= 0) {
                const Node& l = nodes_[static_cast<std::size_t>(n.left)];
                const std::size_t m = measure(l.count, l.bytes, l.rows);
                if (target < m) {
                    node = n.left;
                    continue;
                }
                target -= m;
                found.index += l.count;
                found.byte_start += l.bytes;
                found.row_start += l.rows;
            }
            const std::size_t own = measure(1, n.line.bytes, n.line.rows);
            if (target < own) {
                found.node = node;
                return found;
            }
            target -= own;
            found.index += 1;
            found.byte_start += n.line.bytes;
            found.row_start += n.line.rows;
            node = n.right;
        }
        return found;
    }
    Found by_index(std::size_t index) const;
    Found by_byte(std::size_t offset) const;
    Found by_row(std::size_t row) const;
    std::size_t line_count() const { return root_ < 0 ? 0 : nodes_[root_].count; }
    std::size_t total_rows() const { return root_ < 0 ? 0 : nodes_[root_].rows; }

    std::string prompt_;
    int width_ = 0;  // 0: nothing laid out yet
    std::vector<std::string> prompt_rows_;
    int prompt_column_ = 1;
    std::vector<Node> nodes_;
    std::vector<int> free_nodes_;
    int root_ = -1;
    std::uint32_t seed_ = 0x9E3779B9U;
    std::vector<int> shown_;  // nodes whose rows the last frame kept
};

}  // namespace render
