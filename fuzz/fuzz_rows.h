// What the layout fuzzers check in a laid-out row: its control sequences,
// the characters between them, and the cells they take.
#pragma once

#include <string>
#include <string_view>

#include "render/render.h"

// The end of the control sequence at i ("\e[", bytes 0x20-0x3F, a final byte
// 0x40-0x7E or the end of the row), or i when none starts there.
inline std::size_t control_sequence_end(std::string_view row, std::size_t i) {
    if (row[i] != 0x1B || i + 1 >= row.size() || row[i + 1] != '[') return i;
    std::size_t end = i + 2;
    while (end < row.size() && row[end] >= 0x20 && row[end] <= 0x3F) ++end;
    if (end < row.size() && row[end] >= 0x40 && row[end] <= 0x7E) ++end;
    return end;
}

// Calls f with each character outside the control sequences, decoded where
// it lies, so that bytes on either side of a sequence are never joined.
template <class F>
void for_each_character(std::string_view row, F f) {
    for (std::size_t i = 0; i < row.size();) {
        if (const std::size_t end = control_sequence_end(row, i); end > i) {
            i = end;
            continue;
        }
        const render::Utf8Char c = render::decode_utf8_at(row, i);
        f(c);
        i += c.byte_count;
    }
}

inline std::string strip_control_sequences(std::string_view row) {
    std::string out;
    for (std::size_t i = 0; i < row.size();) {
        const std::size_t end = control_sequence_end(row, i);
        if (end > i) {
            i = end;
        } else {
            out.push_back(row[i++]);
        }
    }
    return out;
}

inline std::size_t cells(std::string_view visible) {
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < visible.size();) {
        const std::size_t next = render::next_grapheme(visible, pos);
        total += static_cast<std::size_t>(render::grapheme_width(visible, pos, next));
        pos = next;
    }
    return total;
}

// A C1 control, or an overlong form of any control, that a terminal could obey.
inline bool is_encoded_control(const render::Utf8Char& c) {
    return c.valid && c.byte_count > 1 && c.code_point < 0xA0;
}
