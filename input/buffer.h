// The edit buffer, its paste blocks, and the editing operations built on them.
// Pure logic: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/text_store.h"
#include "render/incremental.h"

namespace input {

struct PasteBlock {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string label;     // drawn instead of the region
    bool loading = false;  // the placeholder of a clipboard fetch in progress

    std::size_t end() const { return start + length; }
};

using Blocks = std::vector<PasteBlock>;

// Bytes [start, end) of the text.
struct Range {
    std::size_t start = 0;
    std::size_t end = 0;
};

// A block to lay over the text a replacement puts in.
struct Cover {
    std::string label;
    bool loading = false;
};

class UndoHistory;

// Bytes known to be well-formed UTF-8.
struct WellFormed {
    std::string_view bytes;
};

// The text being edited, its cursor, and the paste blocks over it. Every
// change of the text goes through replace(), which keeps the blocks sorted
// by start, apart, and each over the bytes it was laid on.
class EditBuffer {
public:
    EditBuffer() = default;
    // The cursor is clamped to the text.
    EditBuffer(std::string_view text, std::size_t cursor);

    // The text as one run; after an edit inside it this moves its shorter
    // side once, so what a key does near the cursor reads the views below.
    std::string_view text() const { return text_.view(); }
    // Bytes [0, p) of the text, and the text in the two pieces it is kept in.
    std::string_view text_before(std::size_t p) const { return text_.before(p); }
    std::pair<std::string_view, std::string_view> text_pieces() const { return text_.pieces(); }
    std::size_t size() const { return text_.size(); }
    std::size_t cursor() const { return cursor_; }
    const Blocks& blocks() const { return blocks_; }

    // Clamped to the text; callers keep it out of blocks.
    void set_cursor(std::size_t p);

    // The one mutation: bytes [range) become `bytes` (stored as valid
    // UTF-8), optionally covered by a new block.
    // - Blocks after the range move with it; a block the range lies
    //   strictly inside grows or shrinks; a block wholly inside a non-empty
    //   range goes with its bytes, an empty one stays at the range's end;
    //   a block the range cuts across is dissolved (its bytes stay text).
    // - A cursor inside [range] lands after the new bytes; one after the
    //   range moves with it.
    void replace(Range range, std::string_view bytes, std::optional<Cover> cover = {});
    // The same for bytes the caller has checked already: a long paste is
    // not checked twice.
    void replace(Range range, WellFormed bytes, std::optional<Cover> cover = {});
    // The same for checked bytes whose memory the text may take over: a
    // long paste is not copied either.
    void replace_taking(Range range, std::string well_formed, std::optional<Cover> cover = {});
    // The text, handed over without a copy; the buffer is left empty.
    std::string take_text();

    // Block i becomes plain text: the same bytes, no longer folded.
    void uncover(std::size_t i);

    // The loading block, if a fetch has one.
    std::optional<Range> loading_range() const;

    // What the replacements since the last call changed, text and blocks,
    // as one change for the layout to catch up on.
    std::optional<render::TextChange> take_change();
    // Every change from now on is recorded in `history` while it has a
    // change open; a copy of the buffer records into the same history.
    void record_into(UndoHistory* history) { history_ = history; }
    // The history's newest step taken back, or its newest undone step made
    // again; false when there is none. Only without a loading block.
    bool undo();
    bool redo();

private:
    TextStore text_;           // UTF-8 bytes, line feeds as "\n"
    std::size_t cursor_ = 0;   // byte offset, 0 <= cursor <= text.size()
    Blocks blocks_;
    // Merges one more change into what the layout has yet to catch up on.
    void note_change(const render::TextChange& change);
    // What every replacement does around `put`, which changes the text's
    // bytes [a, b) into n bytes.
    template <typename Put>
    void change(Range range, std::size_t n, std::optional<Cover> cover, Put put);

    std::optional<render::TextChange> change_;
    UndoHistory* history_ = nullptr;
};

inline constexpr std::string_view loading_label = "[loading clipboard...]";

// ---- Positions and steps (change nothing) ------------------------------

bool overlaps_block(const Blocks& blocks, std::size_t a, std::size_t n);
std::size_t line_start(std::string_view text, const Blocks& blocks, std::size_t p);
std::size_t line_end(std::string_view text, const Blocks& blocks, std::size_t p);
std::size_t move_left(std::string_view text, const Blocks& blocks, std::size_t p);
std::size_t move_right(std::string_view text, const Blocks& blocks, std::size_t p);
// The last grapheme boundary below p (0 when p is 0).
std::size_t previous_grapheme_start(std::string_view text, std::size_t p);
// Whether a cluster starts at q (0 < q < text.size()) in the walk from the
// start of the text, judged from the bytes around q alone; false when that
// cannot be known so (q is then a boundary or not). The walk back from any
// offset starts at such a boundary.
bool is_certain_boundary(std::string_view text, std::size_t q);

// ---- Insertion and display ---------------------------------------------

void insert_at_cursor(EditBuffer& buffer, std::string_view bytes);

// Clip texts longer than this become a paste block with a label.
inline constexpr std::size_t collapse_threshold = 120;
// CR LF and lone CR become LF, in place.
void normalize_line_ends(std::string& clip);
// Pasted text over [range]: line ends made LF, and a long paste becomes one
// block drawn as its label. The text may take over the clip's memory.
void paste_over(EditBuffer& buffer, Range range, std::string clip);
// The same for a clip known to be well-formed UTF-8.
void paste_well_formed(EditBuffer& buffer, Range range, std::string clip);

struct Display {
    std::string text;         // the text with each block shown as its label
    std::size_t cursor = 0;   // byte offset into text
};
Display build_display(const EditBuffer& buffer);
// The text and its blocks as the layout reads them.
render::Document document_of(const EditBuffer& buffer);

// ---- Editing operations ------------------------------------------------

void delete_back(EditBuffer& buffer);
void delete_forward(EditBuffer& buffer);
void delete_word_back(EditBuffer& buffer);
void delete_word_forward(EditBuffer& buffer);
void delete_to_line_start(EditBuffer& buffer);
void delete_to_line_end(EditBuffer& buffer);

// The block at or next to the cursor becomes plain text, the cursor at its
// start; a loading block stays.
void open_block(EditBuffer& buffer);

void move_cursor_left(EditBuffer& buffer);
void move_cursor_right(EditBuffer& buffer);
void move_to_line_start(EditBuffer& buffer);
void move_to_line_end(EditBuffer& buffer);
void move_to_text_start(EditBuffer& buffer);
void move_to_text_end(EditBuffer& buffer);
void move_word_left(EditBuffer& buffer);
void move_word_right(EditBuffer& buffer);
void move_line_up(EditBuffer& buffer);
void move_line_down(EditBuffer& buffer);

}  // namespace input
