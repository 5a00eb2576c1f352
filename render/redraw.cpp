// Terminal redraw: rewrites only the rows that changed since the last frame.
// Each call composes its bytes first and hands them to one write, so the
// terminal never shows half a frame and a frame costs one system call.
#include "render/render.h"

#include <algorithm>
#include <string>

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
    std::string out = "\x1b[0m";
    if (state.last_row_count > 0) {
        const std::size_t last = state.last_row_count - 1;
        if (state.last_cursor_row < last) append_move(out, last - state.last_cursor_row, 'B');
        if (state.last_cursor_row > last) append_move(out, state.last_cursor_row - last, 'A');
        out += "\x1b[999G";
    }
    out += "\r\n";
    return out;
}

}  // namespace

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
    state.last_rows = frame.rows;
    state.last_row_count = frame.rows.size();
    state.last_cursor_row = frame.cursor_row;
}

void finish_display(RenderState& state, Output& out) {
    out.write_frame(compose_finish(state));
    state = RenderState{};
}

}  // namespace render
