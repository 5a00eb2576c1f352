// Terminal redraw: rewrites only the rows that changed since the last frame.
// Each call composes its bytes first and hands them to one write, so the
// terminal never shows half a frame and a frame costs one system call.
#include "render/render.h"

#include <algorithm>
#include <string>

#include "render/utf8.h"

namespace render {

namespace {

// "\e[" n final, n as an unsigned decimal.
void append_move(std::string& out, std::size_t n, char final_byte) {
    out += "\x1b[";
    out += std::to_string(n);
    out.push_back(final_byte);
}

const std::string& row_or_empty(const std::vector<std::string>& rows, std::size_t i) {
    static const std::string empty;
    return i < rows.size() ? rows[i] : empty;
}

// Resets the attributes first, so that a colour the caller's prompt left on
// neither fills the new line nor outlives the prompt.
std::string compose_finish(const RenderState& state) {
    std::string out(colour_reset);
    if (state.last_row_count > 0) {
        const std::size_t last = state.last_row_count - 1;
        if (state.last_cursor_row < last) append_move(out, last - state.last_cursor_row, 'B');
        if (state.last_cursor_row > last) append_move(out, state.last_cursor_row - last, 'A');
        out += "\x1b[999G";
    }
    out += "\r\n";
    return out;
}

// Offset after the escape sequence starting at `i` ("\e[" parameters,
// final byte).
std::size_t skip_escape(std::string_view row, std::size_t i) {
    i += 2;
    while (i < row.size() && !(row[i] >= 0x40 && row[i] <= 0x7e)) ++i;
    return std::min(i + 1, row.size());
}

// Calls f(cells) for each visible cluster of a drawn row.
template <typename F>
void each_cluster_width(std::string_view row, F f) {
    for (std::size_t i = 0; i < row.size();) {
        if (row[i] == '\x1b') {
            i = skip_escape(row, i);
            continue;
        }
        const std::size_t end = next_grapheme(row, i);
        const int w = grapheme_width(row, i, end);
        if (w > 0) f(static_cast<std::size_t>(w));
        i = end;
    }
}

std::size_t cell_count(std::string_view row) {
    std::size_t cells = 0;
    each_cluster_width(row, [&](std::size_t w) { cells += w; });
    return cells;
}

// Row offset, among the rows one drawn row becomes when rewrapped at
// `width`, of its cell `cell` (0-based; past the end the cells go on blank).
// A wide character that does not fit moves whole to the next row.
std::size_t rewrapped_row_of(std::string_view row, std::size_t cell, std::size_t width) {
    std::size_t line = 0, col = 0, cells = 0;
    std::size_t found = std::string::npos;
    each_cluster_width(row, [&](std::size_t w) {
        if (col + w > width) {
            ++line;
            col = 0;
        }
        if (found == std::string::npos && cell < cells + w) found = line;
        col += w;
        cells += w;
    });
    return found != std::string::npos ? found : line + (col + cell - cells) / width;
}

void remember(RenderState& state, const Frame& frame) {
    state.last_rows = frame.rows;
    state.last_row_count = frame.rows.size();
    state.last_cursor_row = frame.cursor_row;
    state.last_cursor_col = frame.cursor_col;
}

}  // namespace

std::size_t rewrapped_cursor_row(const RenderState& state, int width) {
    const auto w = static_cast<std::size_t>(std::max(width, 1));
    std::size_t rows = 0;
    for (std::size_t i = 0; i < state.last_cursor_row && i < state.last_rows.size(); ++i) {
        const std::size_t cells = cell_count(state.last_rows[i]);
        rows += cells == 0 ? 1 : rewrapped_row_of(state.last_rows[i], cells - 1, w) + 1;
    }
    const std::string& cursor_row = row_or_empty(state.last_rows, state.last_cursor_row);
    return rows + rewrapped_row_of(cursor_row, state.last_cursor_col - 1, w);
}

void redraw_resized(RenderState& state, const Frame& frame, int width, Output& out) {
    redraw_below(state, {}, frame, rewrapped_cursor_row(state, width), out);
}

void redraw_below(RenderState& state, std::string_view lines, const Frame& frame,
                  std::size_t rows_up, Output& out) {
    std::string bytes = "\r";
    if (rows_up > 0) append_move(bytes, rows_up, 'A');
    bytes += "\x1b[J";
    if (!lines.empty()) {
        bytes += lines;
        // A colour the lines left on must not reach the prompt.
        bytes += colour_reset;
    }
    bytes += compose_redraw(RenderState{}, frame);
    out.write_frame(bytes);
    remember(state, frame);
}

std::string compose_redraw(const RenderState& state, const Frame& frame) {
    std::string out = "\r";
    if (state.last_cursor_row > 0) append_move(out, state.last_cursor_row, 'A');
    const std::size_t count = frame.rows.size();
    const std::size_t total = std::max(count, state.last_row_count);
    for (std::size_t i = 0; i < total; ++i) {
        const std::string& fresh = row_or_empty(frame.rows, i);
        if (fresh != row_or_empty(state.last_rows, i)) {
            out += fresh;
            out += "\x1b[K";
        }
        if (i + 1 < total) out += "\n\r";
    }
    out += "\r";
    if (total > 1) append_move(out, total - 1, 'A');
    if (frame.cursor_row > 0) append_move(out, frame.cursor_row, 'B');
    append_move(out, frame.cursor_col, 'G');
    return out;
}

void redraw(RenderState& state, const Frame& frame, Output& out) {
    out.write_frame(compose_redraw(state, frame));
    remember(state, frame);
}

void finish_display(RenderState& state, Output& out) {
    out.write_frame(compose_finish(state));
    state = RenderState{};
}

}  // namespace render
