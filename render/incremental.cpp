// The layout kept per logical line. A line feed is a line break whatever
// surrounds it and forgets the wrap candidate, so a line's rows depend only
// on its own bytes, the width, and the colours in force when it starts;
// those a line hands on are the row that its closing break starts. Line 0
// goes on from the prompt's last row and column.
#include "render/incremental.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace render {

TextChange merge_changes(const TextChange& first, const TextChange& then) {
    const std::size_t low = std::min(first.at, then.at);
    // The end of the union, in the text between the two changes.
    const std::size_t high =
        std::max(first.at + first.inserted, then.at + then.removed);
    const std::size_t old_high = high - first.inserted + first.removed;
    const std::size_t new_high = high - then.removed + then.inserted;
    return {low, old_high - low, new_high - low};
}

void cut_to_window(Frame& frame, std::size_t height) {
    const std::size_t rows = frame.rows.size();
    if (rows <= height) return;
    std::size_t first = frame.cursor_row + 1 > height ? frame.cursor_row + 1 - height : 0;
    first = std::min(first, rows - height);
    frame.rows.erase(frame.rows.begin() + static_cast<std::ptrdiff_t>(first + height),
                     frame.rows.end());
    frame.rows.erase(frame.rows.begin(), frame.rows.begin() + static_cast<std::ptrdiff_t>(first));
    frame.cursor_row -= first;
}

IncrementalLayout::IncrementalLayout(std::string prompt) : prompt_(std::move(prompt)) {}

void IncrementalLayout::reset(const Document& doc) {
    release(root_);
    root_ = -1;
    std::vector<std::size_t> lengths = split_lines(doc, 0, doc.text.size());
    for (std::size_t bytes : lengths) {
        Line line;
        line.bytes = bytes;
        root_ = merge(root_, make_node(std::move(line)));
    }
    if (width_ > 0) lay_out_all(doc);
}

void IncrementalLayout::update(const Document& doc, const TextChange& change) {
    if (root_ < 0) {
        reset(doc);
        return;
    }
    const Found first = by_byte(change.at);
    const Found last = by_byte(change.at + change.removed);
    const std::size_t from = first.byte_start;
    const std::size_t to =
        last.byte_start + nodes_[last.node].line.bytes - change.removed + change.inserted;
    std::string old_exit = nodes_[last.node].line.exit;

    // The region ends after a line feed that the change did not reach,
    // or at the end of the text, where its rest is the last line.
    std::vector<std::size_t> lengths = split_lines(doc, from, to);
    const bool region_is_last = last.index + 1 == line_count();
    if (!region_is_last) lengths.pop_back();

    std::string entry = first.index == 0 ? std::string() : entry_of(first.index);
    int region = -1;
    std::size_t start = from;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        Line line;
        line.bytes = lengths[k];
        const bool last_line = region_is_last && k + 1 == lengths.size();
        if (width_ > 0) lay_out_into(line, doc, start, last_line, entry);
        start += line.bytes;
        entry = line.exit;
        region = merge(region, make_node(std::move(line)));
    }
    auto [before, rest] = split(root_, first.index);
    auto [old_region, after] = split(rest, last.index + 1 - first.index);
    release(old_region);
    root_ = merge(merge(before, region), after);

    // A line that hands on other colours than before changes the next one.
    std::size_t index = first.index + lengths.size();
    while (width_ > 0 && index < line_count() && entry != old_exit) {
        auto [head, tail] = split(root_, index);
        auto [one, behind] = split(tail, 1);
        Line& line = nodes_[one].line;
        old_exit = line.exit;
        lay_out_into(line, doc, start, behind < 0, entry);
        pull(one);
        start += line.bytes;
        entry = line.exit;
        root_ = merge(merge(head, one), behind);
        ++index;
    }
}

Frame IncrementalLayout::frame(const Document& doc, std::size_t cursor, int width,
                               std::size_t height) {
    if (root_ < 0) reset(doc);
    if (width != width_) {
        width_ = width;
        lay_out_prompt();
        lay_out_all(doc);
    }
    const Found at = by_byte(cursor);
    const bool last_line = at.index + 1 == line_count();
    const std::string entry = at.index == 0 ? std::string() : entry_of(at.index);
    LaidOut here = lay_out(doc, at.byte_start, nodes_[at.node].line.bytes, last_line, entry,
                           cursor);

    Frame out;
    const std::size_t top = prompt_rows_.size() - 1;
    const std::size_t total = top + total_rows();
    if (at.index == 0 && here.display_cursor == 0) {
        out.cursor_row = top;
        out.cursor_col = static_cast<std::size_t>(prompt_column_);
    }
    if (here.cursor_placed) {
        out.cursor_row = top + at.row_start + here.cursor_row;
        out.cursor_col = here.cursor_col;
    }
    if (last_line && here.display_cursor >= here.display_size) {
        out.cursor_row = total - 1;
        out.cursor_col = static_cast<std::size_t>(here.end_column);
    }
    nodes_[at.node].line.drawn = std::move(here.rows);

    std::size_t first = 0;
    std::size_t count = total;
    if (total > height) {
        first = out.cursor_row + 1 > height ? out.cursor_row + 1 - height : 0;
        first = std::min(first, total - height);
        count = height;
    }
    out.cursor_row -= first;
    out.rows.reserve(count);
    const std::size_t end = first + count;
    std::size_t row = first;
    for (; row < end && row < top; ++row) out.rows.push_back(prompt_rows_[row]);
    std::vector<int> shown;
    if (row < end) {
        Found line = by_row(row - top);
        for (;;) {
            const std::vector<std::string>& rows = drawn_rows(doc, line);
            shown.push_back(line.node);
            for (std::size_t r = row - top - line.row_start; r < rows.size() && row < end; ++r) {
                out.rows.push_back(rows[r]);
                ++row;
            }
            if (row >= end) break;
            line = by_index(line.index + 1);
        }
    }
    if (std::find(shown.begin(), shown.end(), at.node) == shown.end()) shown.push_back(at.node);
    // Rows are kept for one screenful only.
    for (int node : shown_) {
        if (std::find(shown.begin(), shown.end(), node) == shown.end())
            std::vector<std::string>().swap(nodes_[node].line.drawn);
    }
    shown_ = std::move(shown);
    return out;
}

IncrementalLayout::LaidOut IncrementalLayout::lay_out(const Document& doc, std::size_t start,
                                                      std::size_t bytes, bool last,
                                                      const std::string& entry,
                                                      std::size_t cursor) const {
    const std::size_t end = start + bytes;
    std::string display = entry;
    std::size_t cursor_at = no_cursor;
    const auto place = [&](std::size_t at) {
        if (cursor != no_cursor && cursor_at == no_cursor) cursor_at = at;
    };
    const auto copy_text = [&](std::size_t from, std::size_t to) {
        if (from <= cursor && cursor < to) place(display.size() + (cursor - from));
        append_edit_text(display, doc.text.substr(from, to - from));
    };
    std::size_t pos = start;
    auto label = std::lower_bound(
        doc.labels.begin(), doc.labels.end(), start,
        [](const LabelSpan& span, std::size_t offset) { return span.start < offset; });
    for (; label != doc.labels.end() && (label->start < end || (last && label->start == end));
         ++label) {
        copy_text(pos, label->start);
        const std::size_t label_end = label->start + label->length;
        if (label->start <= cursor && cursor <= label_end)
            place(display.size() + (cursor == label->start ? 0 : label->label.size()));
        display.append(label->label);
        pos = label_end;
    }
    copy_text(pos, end);
    place(display.size());

    LaidOut out;
    Frame frame;
    frame.rows.push_back(start == 0 ? prompt_rows_.back() : std::string());
    frame.cursor_row = no_cursor;
    LayoutContext ctx{frame, start == 0 ? prompt_column_ : 1, width_};
    layout_text(ctx, display, cursor != no_cursor, cursor_at);
    out.rows = std::move(frame.rows);
    if (!last) {
        out.exit = std::move(out.rows.back());
        out.rows.pop_back();
    }
    out.end_column = ctx.column;
    if (cursor != no_cursor) {
        out.cursor_placed = frame.cursor_row != no_cursor;
        out.cursor_row = frame.cursor_row;
        out.cursor_col = frame.cursor_col;
        out.display_cursor = cursor_at - entry.size();
        out.display_size = display.size() - entry.size();
    }
    return out;
}

void IncrementalLayout::lay_out_into(Line& line, const Document& doc, std::size_t start,
                                     bool last, const std::string& entry) const {
    LaidOut laid = lay_out(doc, start, line.bytes, last, entry);
    line.rows = laid.rows.size();
    line.end_column = laid.end_column;
    line.exit = std::move(laid.exit);
    std::vector<std::string>().swap(line.drawn);
}

void IncrementalLayout::lay_out_prompt() {
    Frame frame;
    frame.rows.emplace_back();
    LayoutContext ctx{frame, 1, width_};
    layout_text(ctx, prompt_, false, 0);
    prompt_rows_ = std::move(frame.rows);
    prompt_column_ = ctx.column;
}

void IncrementalLayout::lay_out_all(const Document& doc) {
    std::size_t start = 0;
    std::size_t index = 0;
    const std::size_t count = line_count();
    std::string entry;
    // In text order, each subtree's sums once its lines are laid out.
    const auto visit = [&](const auto& self, int node) -> void {
        if (node < 0) return;
        self(self, nodes_[node].left);
        Line& line = nodes_[node].line;
        lay_out_into(line, doc, start, index + 1 == count, entry);
        start += line.bytes;
        entry = line.exit;
        ++index;
        self(self, nodes_[node].right);
        pull(node);
    };
    visit(visit, root_);
}

// Lengths of the lines that [from, to) holds, each ending after a line feed
// outside every label; the last one is what follows the last such line feed
// (perhaps nothing).
std::vector<std::size_t> IncrementalLayout::split_lines(const Document& doc, std::size_t from,
                                                        std::size_t to) const {
    std::vector<std::size_t> lengths;
    auto label = std::lower_bound(
        doc.labels.begin(), doc.labels.end(), from,
        [](const LabelSpan& span, std::size_t offset) { return span.start < offset; });
    std::size_t line_start = from;
    std::size_t q = from;
    const char* const text = doc.text.data();
    while (q < to) {
        const std::size_t stop =
            label != doc.labels.end() && label->start < to ? label->start : to;
        const void* feed = q < stop ? std::memchr(text + q, '\n', stop - q) : nullptr;
        if (feed != nullptr) {
            q = static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1;
            lengths.push_back(q - line_start);
            line_start = q;
        } else if (stop < to) {
            q = label->start + label->length;
            ++label;
        } else {
            q = to;
        }
    }
    lengths.push_back(to - line_start);
    return lengths;
}

std::string IncrementalLayout::entry_of(std::size_t index) const {
    return nodes_[by_index(index - 1).node].line.exit;
}

const std::vector<std::string>& IncrementalLayout::drawn_rows(const Document& doc,
                                                              const Found& at) {
    Line& line = nodes_[at.node].line;
    if (line.drawn.empty()) {
        const bool last = at.index + 1 == line_count();
        const std::string entry = at.index == 0 ? std::string() : entry_of(at.index);
        line.drawn = lay_out(doc, at.byte_start, line.bytes, last, entry).rows;
    }
    return line.drawn;
}

int IncrementalLayout::make_node(Line line) {
    // xorshift: priorities only need to look random to keep the tree shallow.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    Node node;
    node.line = std::move(line);
    node.priority = seed_;
    int id;
    if (free_nodes_.empty()) {
        id = static_cast<int>(nodes_.size());
        nodes_.push_back(std::move(node));
    } else {
        id = free_nodes_.back();
        free_nodes_.pop_back();
        nodes_[id] = std::move(node);
    }
    pull(id);
    return id;
}

void IncrementalLayout::release(int node) {
    if (node < 0) return;
    release(nodes_[node].left);
    release(nodes_[node].right);
    nodes_[node] = Node{};
    free_nodes_.push_back(node);
}

void IncrementalLayout::pull(int node) {
    Node& n = nodes_[node];
    n.count = 1;
    n.bytes = n.line.bytes;
    n.rows = n.line.rows;
    for (int child : {n.left, n.right}) {
        if (child < 0) continue;
        n.count += nodes_[child].count;
        n.bytes += nodes_[child].bytes;
        n.rows += nodes_[child].rows;
    }
}

std::pair<int, int> IncrementalLayout::split(int node, std::size_t count) {
    if (node < 0) return {-1, -1};
    const int left = nodes_[node].left;
    const std::size_t left_count = left < 0 ? 0 : nodes_[left].count;
    if (count <= left_count) {
        const auto [a, b] = split(left, count);
        nodes_[node].left = b;
        pull(node);
        return {a, node};
    }
    const auto [a, b] = split(nodes_[node].right, count - left_count - 1);
    nodes_[node].right = a;
    pull(node);
    return {node, b};
}

int IncrementalLayout::merge(int left, int right) {
    if (left < 0) return right;
    if (right < 0) return left;
    if (nodes_[left].priority > nodes_[right].priority) {
        nodes_[left].right = merge(nodes_[left].right, right);
        pull(left);
        return left;
    }
    nodes_[right].left = merge(left, nodes_[right].left);
    pull(right);
    return right;
}

IncrementalLayout::Found IncrementalLayout::by_index(std::size_t index) const {
    return find(index, [](std::size_t count, std::size_t, std::size_t) { return count; });
}

// The offset of the text's end falls in the last line.
IncrementalLayout::Found IncrementalLayout::by_byte(std::size_t offset) const {
    if (offset >= nodes_[root_].bytes) return by_index(line_count() - 1);
    return find(offset, [](std::size_t, std::size_t bytes, std::size_t) { return bytes; });
}

IncrementalLayout::Found IncrementalLayout::by_row(std::size_t row) const {
    return find(row, [](std::size_t, std::size_t, std::size_t rows) { return rows; });
}

}  // namespace render
