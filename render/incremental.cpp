// The layout kept per logical line. A line feed is a line break whatever
// surrounds it and forgets the wrap candidate, so a line's rows depend only
// on its own bytes, the width, and the colours in force when it starts;
// those a line hands on are the row that its closing break starts. Line 0
// goes on from the prompt's last row and column. Inside a line, a row begun
// in a known state (a mark) plays the part of a line's start: the rows after
// it depend only on the text after it and the colours in force there. Lines
// are laid out when a frame shows them: a frame needs only the rows around
// the cursor, never where they lie in the whole text.
#include "render/incremental.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace render {

namespace {

// A cluster looks at most one character past its end to know it has ended.
constexpr std::size_t lookahead = 4;

bool is_ideograph_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || static_cast<unsigned char>(text[pos]) < 0xE4) return false;
    const Utf8Char c = decode_utf8_at(text, pos);
    return c.valid && c.code_point >= 0x4E00 && c.code_point <= 0x9FFF;
}

// Whether the layout of the bytes before `pos` is the same with or without
// those from `pos` on: the byte before ends any colour setting (a final
// byte, or the end of an ideograph) and a character nothing joins, and the
// one at `pos` begins a character that joins nothing before it.
bool is_cut(std::string_view text, std::size_t pos) {
    const auto before = static_cast<unsigned char>(text[pos - 1]);
    const bool ends = (before >= 0x40 && before <= 0x7E) ||
                      (pos >= 3 && is_ideograph_at(text, pos - 3));
    return ends && (static_cast<unsigned char>(text[pos]) < 0x80 || is_ideograph_at(text, pos));
}

// The same in a text kept in two runs: judged on the few bytes around pos.
bool is_cut(const SplitText& text, std::size_t pos) {
    const std::size_t from = pos >= 3 ? pos - 3 : 0;
    const std::size_t to = std::min(text.size(), pos + 3);
    char near[6];
    for (std::size_t i = from; i < to; ++i) near[i - from] = text[i];
    return is_cut(std::string_view(near, to - from), pos - from);
}

}  // namespace

std::string_view SplitText::run(std::size_t a, std::size_t b, std::string& scratch) const {
    if (b <= head_.size()) return head_.substr(a, b - a);
    if (a >= head_.size()) return tail_.substr(a - head_.size(), b - a);
    scratch.clear();
    scratch.reserve(b - a);
    each_run(a, b, [&](std::string_view piece) { scratch.append(piece); });
    return scratch;
}

std::size_t SplitText::find(char c, std::size_t a, std::size_t b) const {
    if (b <= head_.size()) {
        const void* hit = std::memchr(head_.data() + a, c, b - a);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - head_.data()) : b;
    }
    std::size_t at = b;
    std::size_t start = a;
    each_run(a, b, [&](std::string_view piece) {
        if (at != b) return;
        if (const void* hit = std::memchr(piece.data(), c, piece.size()))
            at = start + static_cast<std::size_t>(static_cast<const char*>(hit) - piece.data());
        start += piece.size();
    });
    return at;
}

std::size_t Shift::to_new(std::size_t old_offset) const {
    return old_offset - change.removed + change.inserted;
}

std::size_t Shift::to_old(std::size_t new_offset) const {
    return new_offset - change.inserted + change.removed;
}

TextChange merge_changes(const TextChange& first, const TextChange& then) {
    const std::size_t low = std::min(first.at, then.at);
    // The end of the union, in the text between the two changes.
    const std::size_t high =
        std::max(first.at + first.inserted, then.at + then.removed);
    const std::size_t old_high = high - first.inserted + first.removed;
    const std::size_t new_high = high - then.removed + then.inserted;
    return {low, old_high - low, new_high - low};
}

Window window_of(std::size_t rows, std::size_t cursor_row, std::size_t height) {
    if (rows <= height) return {0, rows};
    const std::size_t first = cursor_row + 1 > height ? cursor_row + 1 - height : 0;
    return {std::min(first, rows - height), height};
}

void cut_to_window(Frame& frame, std::size_t height) {
    const Window window = window_of(frame.rows.size(), frame.cursor_row, height);
    const auto first = frame.rows.begin() + static_cast<std::ptrdiff_t>(window.first);
    frame.rows.erase(first + static_cast<std::ptrdiff_t>(window.count), frame.rows.end());
    frame.rows.erase(frame.rows.begin(), first);
    frame.cursor_row -= window.first;
}

IncrementalLayout::IncrementalLayout(std::string prompt, std::size_t rows_per_mark)
    : prompt_(std::move(prompt)), rows_per_mark_(std::max<std::size_t>(rows_per_mark, 1)) {}

void IncrementalLayout::reset(const Document& doc) {
    release(root_);
    root_ = build(split_lines(doc, 0, doc.text.size()));
}

// Offsets into the text before the change are old ones, into the text
// after it new ones (see Shift). Offsets into a line count from its start,
// which a change inside it does not move, so a Shift holds there too.
void IncrementalLayout::update(const Document& doc, const TextChange& change) {
    if (root_ < 0) {
        reset(doc);
        return;
    }
    entries_.clear();
    if (!update_inside_line(doc, change)) update_lines(doc, change);
}

bool IncrementalLayout::update_inside_line(const Document& doc, const TextChange& change) {
    if (width_ == 0) return false;
    const Found found = by_byte(change.at);
    const Line& old_line = nodes_[found.node].line;
    // Only a line laid out as it now starts has rows to keep. What it starts
    // with lies before the change.
    if (!old_line.laid || old_line.laid->generation != generation_ ||
        old_line.laid->entry != entry_of(doc, found.index))
        return false;
    const Laid& old = *old_line.laid;
    // The change in the line's own offsets.
    const Shift shift{{change.at - found.byte_start, change.removed, change.inserted}};
    const bool last = found.index + 1 == line_count();
    // It must keep the line's closing line feed and bring in no other.
    if (old.marks.empty() || shift.old_end() > old_line.bytes ||
        (!last && shift.old_end() == old_line.bytes))
        return false;
    if (split_lines(doc, change.at, change.at + change.inserted).size() > 1) return false;
    const LineAt line{found.byte_start, shift.to_new(old_line.bytes), last};

    const std::size_t keep = marks_kept(old, shift);
    const Mark from = keep > 0 ? old.marks[keep - 1] : line_start(found);
    const auto row_bytes = static_cast<std::size_t>(width_);
    const std::size_t rows_span = 2 * rows_per_mark_ * row_bytes;
    // Rows that never meet the old ones again (a text without spaces, or
    // one that repeats itself) are laid out only this far: the rest of the
    // line is laid out again when a frame reaches it.
    const std::size_t give_up = shift.new_end() + rows_span;
    // The rows mostly meet the old ones at the first mark past the change:
    // the first pass goes a few rows past it.
    const auto next_old = std::lower_bound(
        old.marks.begin(), old.marks.end(), shift.old_end(),
        [](const Mark& mark, std::size_t offset) { return mark.offset < offset; });
    const std::size_t first_reach = next_old == old.marks.end()
                                        ? shift.new_end() + rows_span
                                        : shift.to_new(next_old->offset) + 4 * row_bytes;
    // Each further pass goes on from the last row the one before began,
    // twice as far but no further than where they give up, so the text up
    // to there is laid out once.
    std::vector<Mark> starts;
    std::optional<Meeting> meeting;
    Mark last_from = from;
    Pass pass;
    for (std::size_t span = first_reach - from.offset;; span *= 2) {
        const std::size_t reach = std::min(last_from.offset + span, std::max(give_up, first_reach));
        pass = lay_out(doc, line, last_from, safe_cut(doc, line, reach), no_cursor, keep_none);
        starts.insert(starts.end(), std::make_move_iterator(pass.starts.begin()),
                      std::make_move_iterator(pass.starts.end()));
        meeting = meet(old, starts, shift);
        if (meeting || pass.whole || pass.cut >= give_up) break;
        if (!starts.empty()) last_from = starts.back();
    }

    // The marks: the old ones up to the start, new ones up to the meeting,
    // and the old ones from the meeting on, shifted.
    std::vector<Mark> fresh;
    std::size_t last_row = from.row;
    for (std::size_t k = 0; k < (meeting ? meeting->pass : starts.size()); ++k) {
        if (starts[k].row < last_row + rows_per_mark_) continue;
        last_row = starts[k].row;
        fresh.push_back(std::move(starts[k]));
    }
    change_line(found.index, [&](Line& l) {
        l.bytes = line.bytes;
        Laid& laid = *l.laid;
        std::vector<Mark>& marks = laid.marks;
        const auto kept = marks.begin() + static_cast<std::ptrdiff_t>(keep);
        if (meeting) {
            const std::size_t new_row = starts[meeting->pass].row;
            const std::size_t old_row = marks[meeting->old].row;
            laid.rows = laid.rows - old_row + new_row;
            const auto met = marks.begin() + static_cast<std::ptrdiff_t>(meeting->old);
            for (auto mark = met; mark != marks.end(); ++mark) {
                mark->offset = shift.to_new(mark->offset);
                mark->row = mark->row - old_row + new_row;
            }
            marks.erase(kept, met);
            laid.reach = shift.to_new(laid.reach);
        } else if (pass.whole) {
            laid.rows = last_from.row + pass.dropped + pass.rows.size();
            laid.end_column = pass.end_column;
            laid.exit = std::move(pass.exit);
            laid.reach = line.bytes;
            laid.whole = true;
            marks.erase(kept, marks.end());
        } else {
            laid.reach = pass.cut;
            laid.whole = false;
            marks.erase(kept, marks.end());
        }
        marks.insert(marks.begin() + static_cast<std::ptrdiff_t>(keep),
                     std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
    });
    return true;
}

// The last mark whose next row ends, with the lookahead, before the change
// is one the change cannot move: what set that row's start is unchanged.
// The marks up to it stay; it is the one to start from (none: the line's
// start).
std::size_t IncrementalLayout::marks_kept(const Laid& old, const Shift& shift) {
    const auto unmoved = std::upper_bound(
        old.marks.begin(), old.marks.end(), shift.change.at,
        [](std::size_t offset, const Mark& mark) { return offset < mark.offset + lookahead; });
    const auto before_change = static_cast<std::size_t>(unmoved - old.marks.begin());
    return before_change >= 2 ? before_change - 1 : 0;
}

// New rows meet the old ones at a mark past the change that starts at the
// same old offset in the same colours: from there on they are the old rows.
std::optional<IncrementalLayout::Meeting> IncrementalLayout::meet(
    const Laid& old, const std::vector<Mark>& starts, const Shift& shift) {
    auto old_mark = std::lower_bound(
        old.marks.begin(), old.marks.end(), shift.old_end(),
        [](const Mark& mark, std::size_t offset) { return mark.offset < offset; });
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const Mark& mark = starts[k];
        if (mark.offset < shift.new_end()) continue;
        const std::size_t old_offset = shift.to_old(mark.offset);
        while (old_mark != old.marks.end() && old_mark->offset < old_offset) ++old_mark;
        if (old_mark == old.marks.end()) break;
        if (old_mark->offset == old_offset && old_mark->entry == mark.entry)
            return Meeting{k, static_cast<std::size_t>(old_mark - old.marks.begin())};
    }
    return std::nullopt;
}

void IncrementalLayout::update_lines(const Document& doc, const TextChange& change) {
    // The lines the change touches: [first, last] of the old tree, which
    // span old bytes [from, old_to) and new bytes [from, new_to).
    const Found first = by_byte(change.at);
    const Found last = by_byte(change.at + change.removed);
    const std::size_t from = first.byte_start;
    const std::size_t old_to = last.byte_start + nodes_[last.node].line.bytes;
    const std::size_t new_to = Shift{change}.to_new(old_to);

    // The region ends after a line feed that the change did not reach,
    // or at the end of the text, where its rest is the last line.
    std::vector<std::size_t> lengths = split_lines(doc, from, new_to);
    if (last.index + 1 < line_count()) lengths.pop_back();
    const int region = build(lengths);
    auto [before, rest] = split(root_, first.index);
    auto [old_region, after] = split(rest, last.index + 1 - first.index);
    release(old_region);
    root_ = merge(merge(before, region), after);
}

template <class Change>
void IncrementalLayout::change_line(std::size_t index, Change change) {
    auto [head, tail] = split(root_, index);
    auto [one, behind] = split(tail, 1);
    change(nodes_[one].line);
    pull(one);
    root_ = merge(merge(head, one), behind);
}

Frame IncrementalLayout::frame(const Document& doc, std::size_t cursor, int width,
                               std::size_t height) {
    if (root_ < 0) reset(doc);
    entries_.clear();
    if (width != width_) {
        width_ = width;
        ++generation_;
        lay_out_prompt();
    }
    // The rows the window may show, cut by the rule of the whole frame: a
    // screenful up to the cursor's, and a screenful after it only where
    // fewer than that lie above it (the window then starts at the top).
    const Found at = by_byte(cursor);
    laid_past(doc, at, cursor - at.byte_start);
    const std::size_t reach = height > 0 ? height - 1 : 0;
    std::size_t before = 0;  // rows of the strip above the cursor's
    std::vector<std::string> strip;
    std::size_t column = 1;
    if (const auto place = place_cursor(doc, at, cursor)) {
        column = place->second;
        const std::size_t row = place->first;
        if (row >= reach) {
            // The window's rows all lie in the cursor's line, and end with it.
            strip = rows_of(doc, at, row - reach, row + 1);
            before = reach;
        } else {
            std::vector<std::string> above;
            rows_before(doc, at, row, reach, above);
            before = above.size();
            strip.assign(std::make_move_iterator(above.rbegin()),
                         std::make_move_iterator(above.rend()));
            rows_from(doc, at, row, before == reach ? 1 : reach + 1, strip);
        }
    } else {
        // A cursor that no cell holds (inside a line break) stands at the
        // first row's start, as in the whole layout.
        strip.assign(prompt_rows_.begin(), prompt_rows_.end() - 1);
        rows_from(doc, by_index(0), 0, reach + 1, strip);
    }
    const Window window = window_of(strip.size(), before, height);
    Frame out;
    out.cursor_row = before - window.first;
    out.cursor_col = column;
    const auto first = strip.begin() + static_cast<std::ptrdiff_t>(window.first);
    out.rows.assign(std::make_move_iterator(first),
                    std::make_move_iterator(first + static_cast<std::ptrdiff_t>(window.count)));
    return out;
}

void IncrementalLayout::rows_before(const Document& doc, const Found& found, std::size_t row,
                                    std::size_t count, std::vector<std::string>& out) {
    Found line = found;
    for (;;) {
        const std::size_t take = std::min(row, count - out.size());
        std::vector<std::string> rows = rows_of(doc, line, row - take, row);
        out.insert(out.end(), std::make_move_iterator(rows.rbegin()),
                   std::make_move_iterator(rows.rend()));
        if (out.size() >= count) return;
        if (line.index == 0) break;
        line = by_index(line.index - 1);
        row = laid_whole(doc, line).rows;
    }
    // Above line 0, the prompt's rows but its last, which line 0 goes on.
    for (std::size_t r = prompt_rows_.size() - 1; r > 0 && out.size() < count; --r)
        out.push_back(prompt_rows_[r - 1]);
}

void IncrementalLayout::rows_from(const Document& doc, const Found& found, std::size_t row,
                                  std::size_t count, std::vector<std::string>& out) {
    const std::size_t goal = out.size() + count;
    Found line = found;
    std::size_t from = row;
    for (;;) {
        laid(doc, line);
        std::vector<std::string> taken = rows_of(doc, line, from, from + (goal - out.size()));
        out.insert(out.end(), std::make_move_iterator(taken.begin()),
                   std::make_move_iterator(taken.end()));
        if (out.size() >= goal || line.index + 1 >= line_count()) return;
        line = by_index(line.index + 1);
        from = 0;
    }
}

std::optional<std::pair<std::size_t, std::size_t>> IncrementalLayout::place_cursor(
    const Document& doc, const Found& at, std::size_t cursor) const {
    const std::size_t offset = cursor - at.byte_start;
    const Mark from = mark_by_offset(doc, at, offset);
    // The cursor's row is known once a row after it has begun; only rows
    // are counted.
    const Pass pass = lay_out_until(
        doc, line_at(at), from, offset - from.offset + static_cast<std::size_t>(width_) + 64,
        cursor,
        [&](const Pass& p) {
            return p.cursor_placed && p.cursor_row + 1 < from.row + p.dropped + p.rows.size();
        },
        keep_none);
    std::optional<std::pair<std::size_t, std::size_t>> place;
    if (at.index == 0 && from.offset == 0 && pass.cursor_at_display_start)
        place = {0, static_cast<std::size_t>(prompt_column_)};
    if (pass.cursor_placed) place = {pass.cursor_row, pass.cursor_col};
    if (at.index + 1 == line_count() && pass.cursor_at_end)
        place = {from.row + pass.dropped + pass.rows.size() - 1,
                 static_cast<std::size_t>(pass.end_column)};
    return place;
}

std::vector<std::string> IncrementalLayout::rows_of(const Document& doc, const Found& found,
                                                    std::size_t from, std::size_t to) const {
    const Mark mark = mark_by_row(found, from);
    // A row is done once the next one has begun, or the line has ended.
    const std::size_t wanted = to - mark.row;
    const std::size_t skipped = from - mark.row;  // laid out, not kept
    Pass pass = lay_out_until(
        doc, line_at(found), mark, (wanted + 1) * bytes_per_row(found, mark) + 64, no_cursor,
        [&](const Pass& p) { return p.dropped + p.rows.size() > wanted; }, skipped);
    std::vector<std::string> rows;
    for (std::size_t r = skipped; r < std::min(wanted, pass.dropped + pass.rows.size()); ++r)
        rows.push_back(std::move(pass.rows[r - pass.dropped]));
    return rows;
}

template <class Enough>
IncrementalLayout::Pass IncrementalLayout::lay_out_until(const Document& doc, const LineAt& line,
                                                         const Mark& from, std::size_t span,
                                                         std::size_t cursor, Enough enough,
                                                         std::size_t keep_from) const {
    for (;; span *= 2) {
        Pass pass = lay_out(doc, line, from, safe_cut(doc, line, from.offset + span), cursor,
                            keep_from);
        if (pass.whole || enough(pass)) return pass;
    }
}

std::size_t IncrementalLayout::safe_cut(const Document& doc, const LineAt& line,
                                        std::size_t offset) const {
    const std::size_t end = line.start + line.bytes;
    for (std::size_t p = line.start + std::max<std::size_t>(offset, 1); p < end; ++p) {
        if (!is_cut(doc.text, p)) continue;
        // Nor may a label touch the cut: its bytes take part on both sides.
        const auto after = std::upper_bound(
            doc.labels.begin(), doc.labels.end(), p,
            [](std::size_t at, const LabelSpan& span) { return at < span.start; });
        if (after != doc.labels.begin()) {
            const std::size_t label_end = std::prev(after)->start + std::prev(after)->length;
            if (label_end >= p) {
                p = label_end;  // on past the label's region
                continue;
            }
        }
        return p - line.start;
    }
    return line.bytes;
}

IncrementalLayout::Pass IncrementalLayout::lay_out(const Document& doc, const LineAt& line,
                                                   const Mark& from, std::size_t until,
                                                   std::size_t cursor,
                                                   std::size_t keep_from) const {
    const std::size_t begin = line.start + from.offset;
    const std::size_t end = line.start + until;
    const bool whole = until == line.bytes;
    // Where the line's own text lies in the display string.
    struct Stretch {
        std::size_t display = 0;
        std::size_t text = 0;
        std::size_t length = 0;
    };
    std::vector<Stretch> stretches;
    std::string built;
    std::size_t cursor_at = no_cursor;
    const auto place = [&](std::size_t at) {
        if (cursor != no_cursor && cursor_at == no_cursor) cursor_at = at;
    };
    auto label = std::lower_bound(
        doc.labels.begin(), doc.labels.end(), begin,
        [](const LabelSpan& span, std::size_t offset) { return span.start < offset; });
    const auto in_pass = [&](const LabelSpan& span) {
        return span.start < end || (line.last && whole && span.start == end);
    };
    std::string joined;  // the pass's text, when the store's gap lies inside it
    const std::string_view own = doc.text.run(begin, end, joined);
    // Text with no label, no colours to start with and no escape to show as
    // "?" is its own display string: a long line is not copied to be laid out.
    const bool plain = (label == doc.labels.end() || !in_pass(*label)) && from.entry.empty() &&
                       own.find('\x1b') == std::string_view::npos;
    std::string_view display = own;
    if (plain) {
        if (!own.empty()) stretches.push_back({0, begin, own.size()});
        if (begin <= cursor && cursor < end) place(cursor - begin);
        place(own.size());
    } else {
        built.reserve(from.entry.size() + (end - begin));
        built = from.entry;
        const auto copy_text = [&](std::size_t a, std::size_t b) {
            if (a <= cursor && cursor < b) place(built.size() + (cursor - a));
            if (a < b) stretches.push_back({built.size(), a, b - a});
            doc.text.each_run(a, b, [&](std::string_view run) { append_edit_text(built, run); });
        };
        std::size_t pos = begin;
        for (; label != doc.labels.end() && in_pass(*label); ++label) {
            copy_text(pos, label->start);
            const std::size_t label_end = label->start + label->length;
            if (label->start <= cursor && cursor <= label_end)
                place(built.size() + (cursor == label->start ? 0 : label->label.size()));
            built.append(label->label);
            pos = label_end;
        }
        copy_text(pos, end);
        place(built.size());
        display = built;
    }

    Frame frame;
    const bool at_prompt = line.start == 0 && from.offset == 0 && from.row == 0;
    frame.rows.push_back(at_prompt ? prompt_rows_.back() : std::string());
    frame.cursor_row = no_cursor;
    LayoutContext ctx{frame, at_prompt ? prompt_column_ : 1, width_};
    ctx.keep_from = keep_from;
    ctx.count_only = keep_from == keep_none;
    std::vector<RowStart> row_starts;
    row_starts.reserve(display.size() / static_cast<std::size_t>(std::max(width_, 1)) + 1);
    layout_text(ctx, display, cursor != no_cursor, cursor_at, &row_starts);

    Pass out;
    out.cut = until;
    out.whole = whole;
    // The rows begun inside the line's own text are marks.
    out.starts.reserve(row_starts.size());
    auto stretch = stretches.begin();
    for (const RowStart& start : row_starts) {
        while (stretch != stretches.end() && stretch->display + stretch->length <= start.offset)
            ++stretch;
        if (stretch == stretches.end()) break;
        if (start.offset <= stretch->display) continue;
        out.starts.push_back({stretch->text + (start.offset - stretch->display) - line.start,
                              from.row + start.row,
                              is_active(start.style) ? sgr_sequence(start.style) : std::string()});
    }
    out.rows = std::move(frame.rows);
    out.dropped = ctx.dropped_rows;
    if (whole) {
        if (!line.last) {
            out.exit = std::move(out.rows.back());
            out.rows.pop_back();
        }
        out.end_column = ctx.column;
    }
    if (cursor != no_cursor) {
        out.cursor_placed = frame.cursor_row != no_cursor;
        out.cursor_row = from.row + frame.cursor_row;
        out.cursor_col = frame.cursor_col;
        out.cursor_at_end = whole && cursor_at >= display.size();
        out.cursor_at_display_start = cursor_at == from.entry.size();
    }
    return out;
}

// About one mark in every rows_per_mark_ rows after `after_row`.
std::vector<IncrementalLayout::Mark> IncrementalLayout::marks_of(std::vector<Mark> starts,
                                                                 std::size_t after_row) const {
    std::vector<Mark> marks;
    std::size_t last = after_row;
    for (Mark& start : starts) {
        if (start.row < last + rows_per_mark_) continue;
        last = start.row;
        marks.push_back(std::move(start));
    }
    return marks;
}

void IncrementalLayout::lay_out_prompt() {
    Frame frame;
    frame.rows.emplace_back();
    LayoutContext ctx{frame, 1, width_};
    layout_text(ctx, prompt_, false, 0);
    prompt_rows_ = std::move(frame.rows);
    prompt_column_ = ctx.column;
}

const IncrementalLayout::Laid& IncrementalLayout::laid(const Document& doc, const Found& found) {
    std::string entry = entry_of(doc, found.index);
    std::unique_ptr<Laid>& line = nodes_[found.node].line.laid;
    if (!line || line->generation != generation_ || line->entry != entry) {
        line = std::make_unique<Laid>();
        line->generation = generation_;
        line->entry = std::move(entry);
    }
    return *line;
}

// Each pass goes on from the last mark; what it lays out before its cut is
// as in the whole line, so every row it begins there is a mark.
const IncrementalLayout::Laid& IncrementalLayout::laid_past(const Document& doc,
                                                            const Found& found,
                                                            std::size_t offset) {
    laid(doc, found);
    Laid& line = *nodes_[found.node].line.laid;
    const LineAt at = line_at(found);
    // A line of a few screens is laid out whole at once; a longer one in
    // passes that each go a piece further, so that what a pass holds stays
    // small however long the line.
    const std::size_t least = 8 * rows_per_mark_ * static_cast<std::size_t>(width_);
    constexpr std::size_t piece = std::size_t{64} << 10;
    while (!line.whole && line.reach <= offset) {
        const Mark from = line.marks.empty() ? line_start(found) : line.marks.back();
        const std::size_t span =
            std::max(least, std::min(offset + 1, line.reach + piece) - from.offset);
        // Only the marks and the end are kept of it.
        Pass pass =
            lay_out(doc, at, from, safe_cut(doc, at, from.offset + span), no_cursor, keep_none);
        std::vector<Mark> marks = marks_of(std::move(pass.starts), from.row);
        line.marks.insert(line.marks.end(), std::make_move_iterator(marks.begin()),
                          std::make_move_iterator(marks.end()));
        line.reach = pass.cut;
        if (pass.whole) {
            line.whole = true;
            line.rows = from.row + pass.dropped + pass.rows.size();
            line.end_column = pass.end_column;
            line.exit = std::move(pass.exit);
        }
    }
    return line;
}

const IncrementalLayout::Laid& IncrementalLayout::laid_whole(const Document& doc,
                                                             const Found& found) {
    return laid_past(doc, found, nodes_[found.node].line.bytes);
}

std::string IncrementalLayout::entry_of(const Document& doc, std::size_t index) {
    if (index == 0) return {};
    if (const auto known = entries_.find(index); known != entries_.end()) return known->second;
    const std::size_t start = by_index(index).byte_start;
    const auto after = std::lower_bound(
        doc.labels.begin(), doc.labels.end(), start,
        [](const LabelSpan& span, std::size_t offset) { return span.start < offset; });
    std::string entry;
    if (after != doc.labels.begin()) {
        // The line of the last label before: laid out, it says.
        const Found labelled = by_byte(std::prev(after)->start);
        entry = laid_whole(doc, labelled).exit;
    }
    entries_[index] = entry;
    return entry;
}

// Lengths of the lines that [from, to) holds, each ending after a line feed
// outside every label; the last one is what follows the last such line feed
// (perhaps nothing).
std::vector<std::size_t> IncrementalLayout::split_lines(const Document& doc, std::size_t from,
                                                        std::size_t to) const {
    std::vector<std::size_t> lengths;
    // Room for lines of 32 bytes on average, which memory holds only as it
    // is used: a text of short lines is split without growing the vector
    // again and again.
    lengths.reserve(std::min<std::size_t>((to - from) / 32, std::size_t{1} << 22) + 1);
    auto label = std::lower_bound(
        doc.labels.begin(), doc.labels.end(), from,
        [](const LabelSpan& span, std::size_t offset) { return span.start < offset; });
    std::size_t line_start = from;
    std::size_t q = from;
    while (q < to) {
        const std::size_t stop =
            label != doc.labels.end() && label->start < to ? label->start : to;
        const std::size_t feed = q < stop ? doc.text.find('\n', q, stop) : stop;
        if (feed < stop) {
            q = feed + 1;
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

IncrementalLayout::LineAt IncrementalLayout::line_at(const Found& found) const {
    return {found.byte_start, nodes_[found.node].line.bytes, found.index + 1 == line_count()};
}

// A line's rows are only ever laid out from its start once it is laid.
IncrementalLayout::Mark IncrementalLayout::line_start(const Found& found) const {
    return {0, 0, nodes_[found.node].line.laid->entry};
}

IncrementalLayout::Mark IncrementalLayout::mark_by_offset(const Document& doc,
                                                          const Found& found,
                                                          std::size_t offset) const {
    const std::vector<Mark>& marks = nodes_[found.node].line.laid->marks;
    // A cursor inside the first cluster of a mark's row, or at the mark, is
    // placed on the row above when that row broke before the cluster: the
    // mark before shows which. Past that cluster the mark itself will do.
    const auto after = std::lower_bound(
        marks.begin(), marks.end(), offset,
        [](const Mark& mark, std::size_t at) { return mark.offset < at; });
    if (after != marks.begin()) {
        const Mark& last = *std::prev(after);
        const std::size_t start = found.byte_start + last.offset;
        const std::size_t end = std::min(found.byte_start + offset, start + 64);
        std::string scratch;
        const std::string_view near = doc.text.run(start, end, scratch);
        // The cluster ends before the cursor, and so does the character
        // after it that says so.
        if (next_grapheme(near, 0) + lookahead <= near.size()) return last;
    }
    return after - marks.begin() < 2 ? line_start(found) : *std::prev(after, 2);
}

std::size_t IncrementalLayout::bytes_per_row(const Found& found, const Mark& from) const {
    const auto width = static_cast<std::size_t>(width_);
    const std::vector<Mark>& marks = nodes_[found.node].line.laid->marks;
    const auto next =
        std::upper_bound(marks.begin(), marks.end(), from.row,
                         [](std::size_t r, const Mark& mark) { return r < mark.row; });
    if (next == marks.end()) return 2 * width;
    const std::size_t measured = (next->offset - from.offset) / (next->row - from.row);
    return measured + measured / 4 + 1;
}

IncrementalLayout::Mark IncrementalLayout::mark_by_row(const Found& found, std::size_t row) const {
    const std::vector<Mark>& marks = nodes_[found.node].line.laid->marks;
    const auto after =
        std::upper_bound(marks.begin(), marks.end(), row,
                         [](std::size_t r, const Mark& mark) { return r < mark.row; });
    return after == marks.begin() ? line_start(found) : *std::prev(after);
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

// In one pass over the lines in order, with the tree's right edge on a
// stack: a node's subtree is whole once a later node of a higher priority
// takes it as its left one, or at the end.
int IncrementalLayout::build(const std::vector<std::size_t>& lengths) {
    std::vector<int> edge;
    if (nodes_.size() + lengths.size() > nodes_.capacity())
        nodes_.reserve(std::max(nodes_.size() + lengths.size(), 2 * nodes_.capacity()));
    for (std::size_t bytes : lengths) {
        Line line;
        line.bytes = bytes;
        const int node = make_node(std::move(line));
        int left = -1;
        while (!edge.empty() && nodes_[edge.back()].priority < nodes_[node].priority) {
            left = edge.back();
            edge.pop_back();
            pull(left);
        }
        nodes_[node].left = left;
        if (!edge.empty()) nodes_[edge.back()].right = node;
        edge.push_back(node);
    }
    for (auto node = edge.rbegin(); node != edge.rend(); ++node) pull(*node);
    return edge.empty() ? -1 : edge.front();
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
    for (int child : {n.left, n.right}) {
        if (child < 0) continue;
        n.count += nodes_[child].count;
        n.bytes += nodes_[child].bytes;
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
    return find(index, [](std::size_t count, std::size_t) { return count; });
}

// The offset of the text's end falls in the last line.
IncrementalLayout::Found IncrementalLayout::by_byte(std::size_t offset) const {
    if (offset >= nodes_[root_].bytes) return by_index(line_count() - 1);
    return find(offset, [](std::size_t, std::size_t bytes) { return bytes; });
}

}  // namespace render
