// Text measurement and screen rendering: UTF-8 decoding, grapheme clusters
// and their widths, the layout of prompt and text into rows, the redraw that
// rewrites only changed rows, and the label that stands for a long paste.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// ---- UTF-8 and display width -------------------------------------------

struct Utf8Char {
    std::uint32_t code_point = 0;  // 0 when !valid
    std::size_t byte_count = 1;    // 1..4; 1 when !valid
    bool valid = false;
};

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);
// A byte that goes on a multi-byte character (10xxxxxx), never starts one.
inline constexpr bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool is_grapheme_extend(char32_t cp);
// Offset just after the cluster starting at pos; text.size() when pos >= size.
std::size_t next_grapheme(std::string_view text, std::size_t pos);
// Cells taken by the cluster [begin, end).
int grapheme_width(std::string_view text, std::size_t begin, std::size_t end);
// Well-formed UTF-8 for any bytes: valid text is returned unchanged, and each
// maximal subpart of an ill-formed sequence becomes U+FFFD, as Unicode
// recommends (and as Python decodes with errors="replace").
std::string repair_utf8(std::string_view bytes);
// Whether repair_utf8 would give the bytes back unchanged.
bool is_well_formed_utf8(std::string_view bytes);
// Where bytes may be cut so that repairing each side alone gives what
// repairing them together would, whatever follows: before a final sequence
// that its last bytes leave unfinished, else the end.
std::size_t utf8_cut_point(std::string_view bytes);
// The characters of repair_utf8(bytes), counted without making it.
struct Utf8Extent {
    std::size_t code_points = 0;
    char32_t highest = 0;  // the highest code point, any ASCII counted as U+007F
};
Utf8Extent repaired_utf8_extent(std::string_view bytes);

// ---- Screen layout -----------------------------------------------------

struct Frame {
    std::vector<std::string> rows;
    std::size_t cursor_row = 0;
    std::size_t cursor_col = 1;  // 1-based
};

struct LayoutContext {
    Frame& frame;
    int column;  // 1-based column of the next cell on the last row
    int width;   // terminal width in cells
    // Rows before row `keep_from` but the last are not kept, only counted in
    // `dropped_rows` (rows and cursor rows are numbered as if all were kept).
    std::size_t keep_from = 0;
    std::size_t dropped_rows = 0;
    // Only the rows' count is wanted, with the column, the cursor, the row
    // starts and the colour setting the last row begins with: no row's
    // text is kept, nor the colours it hands on.
    bool count_only = false;
};

// Turns every colour and attribute off: where a row hands no colour on, where
// a label's part ends, and on every way out of a prompt.
inline constexpr std::string_view colour_reset = "\x1b[0m";

struct TextStyle {
    bool bold = false;
    bool dim = false;
    int foreground = -1;
};

// Whether the style sets anything: a plain one needs no colour setting.
inline bool is_active(const TextStyle& style) {
    return style.bold || style.dim || style.foreground >= 0;
}
std::string sgr_sequence(const TextStyle& style);
// Appends edit text to a display string with each escape byte as "?": the
// layout passes control sequences through for the prompt and the labels, but
// no byte that was typed or pasted may start one. The layout draws the other
// control characters as "?" itself.
void append_edit_text(std::string& display, std::string_view text);
// A row that a line break or a wrap began in a state that nothing before it
// affects but the colours in force: at column 1, with no space to wrap back
// to. Laying the text out again from `offset` with `style` in force gives the
// same rows from this one on.
struct RowStart {
    std::size_t offset = 0;  // where the row's text begins in the laid-out text
    std::size_t row = 0;     // its index among the frame's rows
    TextStyle style;
};

void layout_text(LayoutContext& ctx, std::string_view text, bool place_cursor,
                 std::size_t cursor_offset, std::vector<RowStart>* row_starts = nullptr);
// One frame: the prompt, then the display text on from the prompt's last
// row, with the cursor at byte offset `cursor` of the display text.
Frame layout_frame(std::string_view prompt, std::string_view display, std::size_t cursor,
                   int width);

// ---- Terminal redraw ---------------------------------------------------

struct RenderState {
    std::vector<std::string> last_rows;
    std::size_t last_row_count = 0;
    std::size_t last_cursor_row = 0;
    std::size_t last_cursor_col = 1;
};

// Where a redraw's bytes go: the terminal in the editor, a recorder in tests.
class Output {
public:
    virtual ~Output() = default;
    // Writes one frame's bytes whole, or throws.
    virtual void write_frame(std::string_view bytes) = 0;
};

// The bytes one redraw writes, without writing them or touching the state.
std::string compose_redraw(const RenderState& state, const Frame& frame);
// Draws one frame with a single write; the state changes only on success.
void redraw(RenderState& state, const Frame& frame, Output& out);
// Rows above the cursor, counted from the top of the last drawing, once a
// terminal that rewraps long lines (tmux and most emulators do) has
// rewrapped that drawing at `width`.
std::size_t rewrapped_cursor_row(const RenderState& state, int width);
// Draws afresh after the terminal's width changed to `width`: from the top
// of the last drawing as it now lies, erasing everything below, one write.
void redraw_resized(RenderState& state, const Frame& frame, int width, Output& out);
// Writes `lines` (whole lines, ready for the terminal) where the last drawing
// began, `rows_up` rows above its cursor, over the drawing, then the frame
// afresh below them with the attributes reset; one write.
void redraw_below(RenderState& state, std::string_view lines, const Frame& frame,
                  std::size_t rows_up, Output& out);
// Leaves the drawn area: cursor to the start of the line below it.
void finish_display(RenderState& state, Output& out);

// ---- Collapsed-paste label ---------------------------------------------

std::string sanitize_snippet(std::string_view bytes);
std::string paste_label(std::string_view text);

}  // namespace render
