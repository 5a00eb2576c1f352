// Inline UTF-8 decoding for the hot loops of the text engine; the public
// decode_utf8_at is this same function.
#pragma once

#include "render/render.h"

namespace render::detail {

inline Utf8Char decode_at(std::string_view text, std::size_t pos) {
    Utf8Char invalid;
    if (pos >= text.size()) return invalid;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    std::uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return invalid;
    }
    if (length > text.size() - pos) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if (!is_utf8_continuation(c)) return invalid;
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, length, true};
}

// The one rule for what a terminal could take as a control, wherever the
// text comes from: a C0 control byte, DEL, and any multi-byte form of a
// code point below U+00A0 (a C1 control such as U+009B, a one-character
// CSI, or an overlong form that a lenient terminal could read as a control).
// Each is drawn as one control_mark cell. Line breaks and tabs are laid out
// before this rule is asked; the escape bytes of the prompt's and the
// labels' own colour sequences are the layout's one exception.
inline constexpr char control_mark = '?';

inline bool is_control_byte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// False when no character that starts with this byte joins the one before
// it (a combining mark, a joiner, a second regional indicator): so for
// ASCII and most letters.
bool may_begin_attacher(unsigned char lead);

inline bool is_control(const Utf8Char& c) {
    const bool one_byte_control =
        c.code_point < 0x80 && is_control_byte(static_cast<unsigned char>(c.code_point));
    return c.valid && (one_byte_control || (c.byte_count > 1 && c.code_point < 0xA0));
}

}  // namespace render::detail
