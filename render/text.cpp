// UTF-8 decoding and repair, grapheme cluster boundaries and cluster widths.
#include "render/render.h"
#include "render/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <iterator>

namespace render {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Combining marks, variation selectors and skin-tone modifiers that attach to
// the character before them. Sorted, so membership is a binary search.
constexpr CodeRange kExtenders[] = {
    {0x0300, 0x036F},                                        // Combining Diacritical Marks
    {0x0483, 0x0489},                                        // Cyrillic
    {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},    // Hebrew
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},
    {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},    // Arabic
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED},
    {0x0711, 0x0711}, {0x0730, 0x074A},                      // Syriac
    {0x07A6, 0x07B0},                                        // Thaana
    {0x07EB, 0x07F3},                                        // NKo
    {0x0816, 0x0819}, {0x081B, 0x0823}, {0x0825, 0x0827},    // Samaritan
    {0x0829, 0x082D},
    {0x08D3, 0x08E1}, {0x08E3, 0x0902},                      // Arabic Extended-A, Devanagari
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948},    // Devanagari
    {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4},    // Bengali
    {0x09CD, 0x09CD}, {0x09E2, 0x09E3},
    {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42},    // Gurmukhi
    {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75},
    {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5},    // Gujarati
    {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3},
    {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F},    // Oriya
    {0x0B41, 0x0B44}, {0x0B4D, 0x0B4D}, {0x0B56, 0x0B56},
    {0x0B62, 0x0B63},
    {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD},    // Tamil
    {0x0C00, 0x0C00}, {0x0C04, 0x0C04}, {0x0C3E, 0x0C40},    // Telugu
    {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56},
    {0x0C62, 0x0C63},
    {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF},    // Kannada
    {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3},
    {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44},    // Malayalam
    {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63},
    {0x0D81, 0x0D81}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4},    // Sinhala
    {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},    // Thai
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC},    // Lao
    {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},    // Tibetan
    {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84},
    {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6},
    {0x1AB0, 0x1AFF},                                        // Combining Diacritical Marks Extended
    {0x1DC0, 0x1DFF},                                        // Combining Diacritical Marks Supplement
    {0x20D0, 0x20FF},                                        // Combining Diacritical Marks for Symbols
    {0xFE00, 0xFE0F},                                        // Variation Selectors
    {0xFE20, 0xFE2F},                                        // Combining Half Marks
    {0x1F3FB, 0x1F3FF},                                      // emoji skin-tone modifiers
    {0xE0100, 0xE01EF},                                      // Variation Selectors Supplement
};
static_assert(std::size(kExtenders) == 105, "extender table must have 105 ranges");

constexpr char32_t kZeroWidthJoiner = 0x200D;

constexpr unsigned lead_byte_of(char32_t cp) {
    if (cp < 0x80) return cp;
    if (cp < 0x800) return 0xC0 | (cp >> 6);
    if (cp < 0x10000) return 0xE0 | (cp >> 12);
    return 0xF0 | (cp >> 18);
}

// The first bytes of every character that may join the one before it.
constexpr std::array<bool, 256> attacher_leads() {
    std::array<bool, 256> leads{};
    for (const CodeRange& range : kExtenders)
        for (unsigned lead = lead_byte_of(range.first); lead <= lead_byte_of(range.last); ++lead)
            leads[lead] = true;
    leads[lead_byte_of(kZeroWidthJoiner)] = true;
    leads[lead_byte_of(0x1F1E6)] = true;  // a regional indicator, after another
    return leads;
}
constexpr std::array<bool, 256> kAttacherLeads = attacher_leads();

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

int code_point_width(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return 0;
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    return w < 0 ? 1 : w;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Sequence {
    bool well_formed;
    std::size_t length;
};

// How far the multi-byte sequence at pos is well-formed (Unicode Table 3-7):
// its length when complete, else the length of its maximal subpart (at
// least 1).
Sequence strict_sequence_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
        if (c < low || c > high) return {false, i};
        low = 0x80;
        high = 0xBF;
    }
    return {true, length};
}

// The end of the run of ASCII bytes at pos, eight bytes at a time: most
// text is mostly ASCII.
std::size_t ascii_run_end(std::string_view bytes, std::size_t pos) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    for (std::uint64_t word = 0; pos + sizeof word <= bytes.size(); pos += sizeof word) {
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if ((word & high_bits) != 0) break;
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

}  // namespace

bool is_well_formed_utf8(std::string_view bytes) {
    for (std::size_t pos = ascii_run_end(bytes, 0); pos < bytes.size();
         pos = ascii_run_end(bytes, pos)) {
        const Sequence s = strict_sequence_at(bytes, pos);
        if (!s.well_formed) return false;
        pos += s.length;
    }
    return true;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    std::size_t copied = 0;  // bytes before this offset are in out
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            pos = ascii_run_end(bytes, pos);
            continue;
        }
        const Sequence s = strict_sequence_at(bytes, pos);
        if (!s.well_formed) {
            out.append(bytes.substr(copied, pos - copied)).append(kReplacement);
            copied = pos + s.length;
        }
        pos += s.length;
    }
    if (copied == 0) return std::string(bytes);
    return out.append(bytes.substr(copied));
}

std::size_t utf8_cut_point(std::string_view bytes) {
    const std::size_t last = bytes.size() < 3 ? 0 : bytes.size() - 3;
    for (std::size_t pos = bytes.size(); pos > last; --pos) {
        const auto b = static_cast<unsigned char>(bytes[pos - 1]);
        if (b < 0xC2 || b > 0xF4) continue;  // no lead byte: nothing waits on what follows
        const std::size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        return pos - 1 + length > bytes.size() ? pos - 1 : bytes.size();
    }
    return bytes.size();
}

Utf8Extent repaired_utf8_extent(std::string_view bytes) {
    Utf8Extent extent;
    for (std::size_t pos = 0; pos < bytes.size();) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            const std::size_t end = ascii_run_end(bytes, pos);
            extent.code_points += end - pos;
            extent.highest = std::max<char32_t>(extent.highest, 0x7F);
            pos = end;
            continue;
        }
        const Sequence s = strict_sequence_at(bytes, pos);
        const char32_t cp = s.well_formed ? detail::decode_at(bytes, pos).code_point : 0xFFFD;
        extent.highest = std::max(extent.highest, cp);
        ++extent.code_points;
        pos += s.length;
    }
    return extent;
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
    return detail::decode_at(text, pos);
}

namespace detail {

bool may_begin_attacher(unsigned char lead) { return kAttacherLeads[lead]; }

}  // namespace detail

bool is_grapheme_extend(char32_t cp) {
    // Most text lies below the table or in its wide gaps (CJK, most emoji).
    if (cp < 0x0300 || (cp > 0x20FF && cp < 0xFE00) || (cp > 0xFE2F && cp < 0x1F3FB) ||
        (cp > 0x1F3FF && cp < 0xE0100))
        return false;
    const auto* it = std::upper_bound(
        std::begin(kExtenders), std::end(kExtenders), cp,
        [](char32_t value, const CodeRange& range) { return value < range.first; });
    return it != std::begin(kExtenders) && cp <= std::prev(it)->last;
}

std::size_t next_grapheme(std::string_view text, std::size_t pos) {
    const std::size_t size = text.size();
    if (pos >= size) return size;
    const Utf8Char base = detail::decode_at(text, pos);
    if (!base.valid) return pos + 1;
    std::size_t q = pos + base.byte_count;

    Utf8Char c = detail::decode_at(text, q);
    if (c.valid) {
        if (base.code_point == '\r' && c.code_point == '\n') return q + 1;
        if (is_regional_indicator(base.code_point) && is_regional_indicator(c.code_point))
            return q + c.byte_count;
    }
    // Attach extenders, and after a joiner whatever character follows it.
    while (c.valid) {
        if (c.code_point == kZeroWidthJoiner) {
            q += c.byte_count;
            const Utf8Char joined = detail::decode_at(text, q);
            if (!joined.valid) break;  // also at the end of the text
            q += joined.byte_count;
        } else if (is_grapheme_extend(c.code_point)) {
            q += c.byte_count;
        } else {
            break;
        }
        c = detail::decode_at(text, q);
    }
    return q;
}

int grapheme_width(std::string_view text, std::size_t begin, std::size_t end) {
    int width = 0;
    std::size_t p = begin;
    while (p < end) {
        const Utf8Char c = detail::decode_at(text, p);
        if (!c.valid) {
            width = std::max(width, 1);
            p += 1;
            continue;
        }
        width = std::max(width, code_point_width(c.code_point));
        p += c.byte_count;
    }
    return width;
}

}  // namespace render
