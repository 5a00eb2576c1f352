// Lays prompt and text out into terminal rows: wrapping at the width (at the
// last space when there is one), tab expansion, colour tracking across
// wrapped rows, "?" for control characters and emoji, and the cursor's cell.
#include "render/render.h"
#include "render/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace render {

namespace {

constexpr char32_t zero_width_joiner = 0x200D;

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool is_emoji(char32_t cp) {
    return (cp >= 0x2600 && cp <= 0x27BF) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x1F1E6 && cp <= 0x1F1FF);
}

bool cluster_has_emoji(std::string_view text, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end;) {
        const Utf8Char c = detail::decode_at(text, p);
        if (c.valid && is_emoji(c.code_point)) return true;
        p += c.byte_count;
    }
    return false;
}

bool is_printable_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// Words are read with their first byte lowest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-byte scans read words");

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// The high bit of each byte of w that is not printable ASCII; exact for
// the lowest such byte, which is all a forward scan needs.
std::uint64_t unprintable_bytes(std::uint64_t w) {
    const std::uint64_t below = (w - 0x20 * ones) & ~w & highs;  // under 0x20
    const std::uint64_t above = ((w + ones) | w) & highs;       // 0x7F, or from 0x80
    return below | above;
}

// How many bytes from p on, up to limit, are printable ASCII, sixteen or
// eight at a time; `readable` bytes (at least limit) may be read.
std::size_t printable_run(const char* p, std::size_t limit, std::size_t readable) {
    std::size_t n = 0;
#if defined(__SSE2__)
    // A signed compare finds the bytes under 0x20 and those from 0x80 at once.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; n < limit && n + 16 <= readable; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const auto bad = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del))));
        if (bad != 0) return std::min(limit, n + static_cast<std::size_t>(__builtin_ctz(bad)));
    }
    if (n >= limit) return limit;
#endif
    for (; n < limit; n += 8) {
        if (n + 8 > readable) {
            while (n < limit && is_printable_ascii(static_cast<unsigned char>(p[n]))) ++n;
            return n;
        }
        std::uint64_t w;
        std::memcpy(&w, p + n, 8);
        if (const std::uint64_t bad = unprintable_bytes(w); bad != 0)
            return std::min(limit, n + static_cast<std::size_t>(__builtin_ctzll(bad)) / 8);
    }
    return limit;
}

// Where the last space is among the n bytes from p, or npos: eight at a
// time from the end, as a row of minified JSON has none to stop at.
std::size_t last_space(const char* p, std::size_t n) {
    for (; n >= 8; n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        // Exact for every byte: no carry crosses from one to the next.
        const std::uint64_t x = w ^ (0x20 * ones);
        const std::uint64_t spaces = ~(((x & ~highs) + ~highs) | x) & highs;
        if (spaces != 0) return n - 8 + static_cast<std::size_t>(63 - __builtin_clzll(spaces)) / 8;
    }
    while (n > 0 && p[n - 1] != ' ') --n;
    return n == 0 ? std::string_view::npos : n - 1;
}

bool is_parameter_byte(unsigned char b) { return b >= 0x20 && b <= 0x3F; }

bool is_final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7E; }

void apply_sgr_number(TextStyle& style, int number) {
    if (number == 0) {
        style = TextStyle{};
    } else if (number == 1) {
        style.bold = true;
    } else if (number == 2) {
        style.dim = true;
    } else if (number == 22) {
        style.bold = style.dim = false;
    } else if (number == 39) {
        style.foreground = -1;
    } else if ((number >= 30 && number <= 37) || (number >= 90 && number <= 97)) {
        style.foreground = number;
    }
}

// Updates the style from the parameter bytes of a colour setting.
void apply_sgr(TextStyle& style, std::string_view params) {
    if (params.empty()) {
        style = TextStyle{};
        return;
    }
    std::size_t i = 0;
    while (i <= params.size()) {
        const std::size_t field_end = std::min(params.find(';', i), params.size());
        if (i < field_end && params[i] >= '0' && params[i] <= '9') {
            // Saturate: any number this large is one the style ignores anyway.
            int number = 0;
            for (std::size_t k = i; k < field_end && params[k] >= '0' && params[k] <= '9'; ++k)
                number = std::min(number * 10 + (params[k] - '0'), 100000);
            apply_sgr_number(style, number);
        }
        i = field_end + 1;
    }
}

// The last space on the current row, as the layout stood just before it.
struct WrapCandidate {
    bool present = false;
    std::size_t row_length = 0;
    int column = 1;
    TextStyle style;
    std::size_t resume = 0;
};

class LayoutPass {
public:
    LayoutPass(LayoutContext& ctx, std::string_view text, bool place_cursor,
               std::size_t cursor_offset, std::vector<RowStart>* row_starts)
        : ctx_(ctx), rows_(ctx.frame.rows), text_(text),
          place_cursor_(place_cursor), cursor_offset_(cursor_offset), row_starts_(row_starts),
          counting_(ctx.count_only) {}

    void run() {
        if (rows_.empty()) rows_.emplace_back();
        const std::size_t per_row = static_cast<std::size_t>(std::max(ctx_.width, 1));
        if (ctx_.keep_from == 0) rows_.reserve(rows_.size() + text_.size() / per_row + 1);
        while (pos_ < text_.size()) step();
    }

private:
    std::string& row() { return rows_.back(); }
    std::size_t row_index() const { return ctx_.dropped_rows + rows_.size() - 1; }

    void mark_cursor() {
        ctx_.frame.cursor_row = row_index();
        ctx_.frame.cursor_col = static_cast<std::size_t>(ctx_.column);
    }

    void step() {
        if (place_cursor_ && pos_ == cursor_offset_) mark_cursor();
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == 0x1B) {
            if (!copy_control_sequence()) append_placeholder();
        } else if (b == '\r') {
            pos_ += (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ? 2 : 1;
            line_break();
            note_row_start();
        } else if (b == '\t') {
            expand_tab();
        } else if (b == '\n') {
            ++pos_;
            line_break();
            note_row_start();
        } else if (detail::is_control_byte(b)) {
            append_placeholder();
        } else if (!lay_out_run()) {
            lay_out_cluster();
        }
    }

    void line_break() {
        const bool active = is_active(style_);
        if (active && !counting_) row().append(colour_reset);
        const std::size_t previous_size = row().size();
        if (row_index() >= ctx_.keep_from) {
            rows_.emplace_back();
        } else {
            row().clear();
            ++ctx_.dropped_rows;
        }
        // The previous row is the best guess for this one; cap it so that a
        // row of escapes does not inflate every row after it.
        if (!counting_) row().reserve(std::min<std::size_t>(previous_size, 256));
        ctx_.column = 1;
        if (active) row() += sgr_sequence(style_);
        candidate_.present = false;
    }

    // The row just begun goes on from pos_ in a known state. A tab broken
    // over two rows leaves spaces owed, so its rows are never noted.
    void note_row_start() {
        if (row_starts_ != nullptr) row_starts_->push_back({pos_, row_index(), style_});
    }

    // A lone escape, a control byte or an encoded control of byte_count
    // bytes: one "?", a cell like any other.
    void append_placeholder(std::size_t byte_count = 1) {
        if (place_cursor_ && pos_ < cursor_offset_ && cursor_offset_ < pos_ + byte_count)
            mark_cursor();
        if (wrap_for(1)) return;
        if (!counting_) row().push_back(detail::control_mark);
        ++ctx_.column;
        pos_ += byte_count;
    }

    // Copies "\e[", parameter and intermediate bytes (0x20-0x3F) and the
    // final byte, or up to the end of the text when none comes. Any other
    // byte inside means this is no sequence: copied raw, a control byte or a
    // further escape would act on the terminal and break the row accounting,
    // so the escape is left to show as "?". False in that case.
    bool copy_control_sequence() {
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '[') return false;
        const std::size_t params_begin = pos_ + 2;
        std::size_t end = params_begin;
        while (end < text_.size() && is_parameter_byte(static_cast<unsigned char>(text_[end])))
            ++end;
        const bool terminated = end < text_.size();
        if (terminated && !is_final_byte(static_cast<unsigned char>(text_[end]))) return false;
        const std::size_t stop = terminated ? end + 1 : end;
        if (!counting_) row().append(text_.data() + pos_, stop - pos_);
        if (terminated && text_[end] == 'm')
            apply_sgr(style_, text_.substr(params_begin, end - params_begin));
        pos_ = stop;
        return true;
    }

    void expand_tab() {
        // Tab stops at columns 1, 5, 9, ...; the modulo stays non-negative
        // even for a caller's column below 1.
        int spaces = 4 - ((ctx_.column - 1) % 4 + 4) % 4;
        while (spaces-- > 0) {
            if (ctx_.column > ctx_.width) line_break();
            if (!counting_) row().push_back(' ');
            ++ctx_.column;
        }
        ++pos_;
    }

    // Makes room for a cluster of w cells. True when a word wrap moved pos_
    // back to the resume offset; false when the cluster goes on here.
    bool wrap_for(int w) {
        if (w <= 0 || ctx_.column + w - 1 <= ctx_.width) return false;
        if (!candidate_.present) {
            line_break();
            note_row_start();
            return false;
        }
        const WrapCandidate at = candidate_;
        if (!counting_) row().resize(at.row_length);
        ctx_.column = at.column;
        style_ = at.style;
        line_break();
        pos_ = at.resume;
        note_row_start();
        return true;
    }

    void remember_space(std::size_t row_length, int column, std::size_t resume) {
        candidate_ = {true, row_length, column, style_, resume};
    }

    // Whether the character at p joins the cluster before it, as
    // next_grapheme has it: a mark, a joiner, or the second of a pair of
    // regional indicators; base is the character before.
    bool attaches_at(std::size_t p, char32_t base = 0) const {
        if (p >= text_.size()) return false;
        // Nothing from U+0000 to U+02FF joins what comes before it.
        const auto lead = static_cast<unsigned char>(text_[p]);
        if (lead < 0xCC || !detail::may_begin_attacher(lead)) return false;
        const Utf8Char c = detail::decode_at(text_, p);
        return c.valid && (c.code_point == zero_width_joiner || is_grapheme_extend(c.code_point) ||
                           (is_regional_indicator(base) && is_regional_indicator(c.code_point)));
    }

    // A character that is a cluster alone, of at most two cells and drawn
    // as it is: printable ASCII, and most letters and ideographs. Its bytes
    // and cells; no bytes when the one at p is another kind.
    struct Simple {
        std::size_t bytes = 0;
        int width = 0;
    };
    Simple simple_at(std::size_t p) {
        const auto b = static_cast<unsigned char>(text_[p]);
        if (b < 0x80) {
            if (!is_printable_ascii(b) || attaches_at(p + 1)) return {};
            return {1, 1};  // wcwidth gives 1 in every locale
        }
        if (const Simple letter = common_letter_at(p); letter.bytes != 0) return letter;
        const Utf8Char c = detail::decode_at(text_, p);
        if (!c.valid || detail::is_control(c) || is_emoji(c.code_point) ||
            attaches_at(p + c.byte_count, c.code_point))
            return {};
        return {c.byte_count, width_of(c.code_point, p)};
    }

    // simple_at for the letters most text beyond ASCII holds, U+00C0 to
    // U+02FF and U+4000 to U+9FFF, which are neither controls, emoji nor
    // marks: none when the one at p is not one of them.
    Simple common_letter_at(std::size_t p) {
        const auto* const at = reinterpret_cast<const unsigned char*>(text_.data() + p);
        const std::size_t left = text_.size() - p;
        char32_t cp;
        std::size_t n;
        if (at[0] >= 0xC3 && at[0] <= 0xCB && left >= 2 && is_utf8_continuation(at[1])) {
            cp = (char32_t{at[0]} & 0x1F) << 6 | (at[1] & 0x3F);
            n = 2;
        } else if (at[0] >= 0xE4 && at[0] <= 0xE9 && left >= 3 && is_utf8_continuation(at[1]) &&
                   is_utf8_continuation(at[2])) {
            cp = (char32_t{at[0]} & 0x0F) << 12 | (char32_t{at[1]} & 0x3F) << 6 | (at[2] & 0x3F);
            n = 3;
        } else {
            return {};
        }
        if (attaches_at(p + n)) return {};
        return {n, width_of(cp, p)};
    }

    // The width grapheme_width gives the character at p alone; a text
    // repeats its few letters, so the last ones are kept.
    int width_of(char32_t cp, std::size_t p) {
        WidthSeen& seen = widths_[cp % widths_.size()];
        if (seen.code_point != cp)
            seen = {cp, grapheme_width(text_, p, p + detail::decode_at(text_, p).byte_count)};
        return seen.width;
    }

    // Fast path: simple characters are appended in one piece up to the end
    // of the row, printable ASCII eight bytes at a time. False when the
    // character at pos_ needs the general cluster step.
    bool lay_out_run() {
        const Simple first = simple_at(pos_);
        if (first.bytes == 0) return false;
        if (place_cursor_ && pos_ < cursor_offset_ && cursor_offset_ < pos_ + first.bytes)
            mark_cursor();
        if (wrap_for(first.width)) return true;

        const std::size_t size = text_.size();
        int column = ctx_.column;
        std::size_t p = pos_;
        std::size_t space = std::string_view::npos;  // the run's last, from pos_
        int space_column = 0;
        for (Simple next = first; next.bytes != 0; next = p < size ? simple_at(p) : Simple{}) {
            if (p != pos_) {
                if (column + next.width - 1 > ctx_.width) break;  // the next step wraps
                if (place_cursor_ && p <= cursor_offset_ && cursor_offset_ < p + next.bytes) {
                    ctx_.frame.cursor_row = row_index();
                    ctx_.frame.cursor_col = static_cast<std::size_t>(column);
                }
            }
            if (next.bytes > 1) {
                column += next.width;
                p += next.bytes;
                continue;
            }
            const auto room = static_cast<std::size_t>(std::max(ctx_.width - column + 1, 1));
            const std::size_t limit = std::min(size - p, room);
            std::size_t n = 1 + printable_run(text_.data() + p + 1, limit - 1, size - p - 1);
            if (attaches_at(p + n)) --n;  // n stays >= 1: simple_at checked it
            if (place_cursor_ && cursor_offset_ > p && cursor_offset_ < p + n) {
                ctx_.frame.cursor_row = row_index();
                ctx_.frame.cursor_col = static_cast<std::size_t>(column) + (cursor_offset_ - p);
            }
            if (const auto at = last_space(text_.data() + p, n); at != std::string_view::npos) {
                space = p - pos_ + at;
                space_column = column + static_cast<int>(at);
            }
            column += static_cast<int>(n);
            p += n;
            // What ends a stretch of ASCII ends the run: no room, or a byte
            // that is not simple.
            if (p < size && static_cast<unsigned char>(text_[p]) < 0x80) break;
        }
        if (space != std::string_view::npos)
            remember_space(row().size() + space, space_column, pos_ + space + 1);
        if (!counting_) row().append(text_.data() + pos_, p - pos_);
        ctx_.column = column;
        pos_ = p;
        return true;
    }

    // The end of the cluster at pos_ as drawn. A joiner takes the character
    // after it whatever it is, so a cluster may hold a control byte or an
    // encoded control; it ends before that, which then gets its own treatment
    // (line break, tab, "?") instead of reaching the terminal raw.
    std::size_t drawn_cluster_end(std::size_t base_end) const {
        const std::size_t next = next_grapheme(text_, pos_);
        for (std::size_t p = base_end; p < next;) {
            const Utf8Char c = detail::decode_at(text_, p);
            if (detail::is_control(c)) return p;
            p += c.byte_count;
        }
        return next;
    }

    // The cluster from pos_ to next, of w cells, onto the row.
    void draw_cluster(std::size_t next, int w) {
        if (cluster_has_emoji(text_, pos_, next)) {
            if (w == 1) row().push_back('?');
            if (w >= 2) row().append("??");
        } else {
            row().append(text_.data() + pos_, next - pos_);
        }
    }

    void lay_out_cluster() {
        const Utf8Char base = detail::decode_at(text_, pos_);
        // Marks after an encoded control are then laid out on their own.
        if (detail::is_control(base)) {
            append_placeholder(base.byte_count);
            return;
        }
        const std::size_t next = drawn_cluster_end(pos_ + base.byte_count);
        if (place_cursor_ && pos_ < cursor_offset_ && cursor_offset_ < next) mark_cursor();
        // A lone printable ASCII byte is one cell, as on the fast path.
        const bool ascii =
            next == pos_ + 1 && is_printable_ascii(static_cast<unsigned char>(text_[pos_]));
        const int w = ascii ? 1 : grapheme_width(text_, pos_, next);
        if (wrap_for(w)) return;
        if (text_[pos_] == ' ') remember_space(row().size(), ctx_.column, next);
        if (!counting_) draw_cluster(next, w);
        if (w > 0) ctx_.column += w;
        pos_ = next;
    }

    LayoutContext& ctx_;
    std::vector<std::string>& rows_;
    std::string_view text_;
    bool place_cursor_;
    std::size_t cursor_offset_;
    std::vector<RowStart>* row_starts_;
    const bool counting_;
    TextStyle style_;
    WrapCandidate candidate_;
    std::size_t pos_ = 0;
    // Code point 0 is a control, never asked for.
    struct WidthSeen {
        char32_t code_point = 0;
        int width = 0;
    };
    std::array<WidthSeen, 64> widths_{};
};

}  // namespace

std::string sgr_sequence(const TextStyle& style) {
    if (!is_active(style)) return "";
    std::string parts;
    auto add = [&](const std::string& part) {
        if (!parts.empty()) parts.push_back(';');
        parts += part;
    };
    if (style.bold) add("1");
    if (style.dim) add("2");
    if (style.foreground >= 0) add(std::to_string(style.foreground));
    return "\x1b[" + parts + "m";
}

void append_edit_text(std::string& display, std::string_view text) {
    const std::size_t from = display.size();
    display.resize(from + text.size());
    // A select without a branch, which the compiler turns into vector code.
    char* const out = display.data() + from;
    const char* const in = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = in[i] == '\x1b' ? detail::control_mark : in[i];
    }
}

void layout_text(LayoutContext& ctx, std::string_view text, bool place_cursor,
                 std::size_t cursor_offset, std::vector<RowStart>* row_starts) {
    LayoutPass(ctx, text, place_cursor, cursor_offset, row_starts).run();
}

Frame layout_frame(std::string_view prompt, std::string_view display, std::size_t cursor,
                   int width) {
    Frame frame;
    frame.rows.emplace_back();
    LayoutContext ctx{frame, 1, width};
    auto place_at_end = [&] {
        frame.cursor_row = frame.rows.size() - 1;
        frame.cursor_col = static_cast<std::size_t>(ctx.column);
    };
    layout_text(ctx, prompt, false, 0);
    if (cursor == 0) place_at_end();
    layout_text(ctx, display, true, cursor);
    if (cursor >= display.size()) place_at_end();
    return frame;
}

}  // namespace render
