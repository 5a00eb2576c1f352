// The edit buffer, its paste blocks, and the editing operations built on them.
// Pure logic: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace input {

struct PasteBlock {
    std::size_t start = 0;
    std::size_t length = 0;
    std::string label;     // drawn instead of the region
    bool loading = false;  // the placeholder of a clipboard fetch in progress
};

using Blocks = std::vector<PasteBlock>;

// The text being edited, its cursor, and the paste blocks over it.
struct EditBuffer {
    std::string text;        // UTF-8 bytes, line feeds as "\n"
    std::size_t cursor = 0;  // byte offset, 0 <= cursor <= text.size()
    Blocks blocks;           // sorted by start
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

// ---- Block list --------------------------------------------------------

void add_block(Blocks& blocks, std::size_t start, std::size_t length, std::string label,
               bool loading = false);
void erase_block(Blocks& blocks, std::size_t i);
std::optional<std::size_t> find_loading_block(const Blocks& blocks);
// After deleting [a, b): blocks starting at b or later move back by b - a;
// an (empty) block starting inside (a, b) moves to a.
void shift_blocks_after_delete(Blocks& blocks, std::size_t a, std::size_t b);

// ---- Insertion and display ---------------------------------------------

void insert_at_cursor(EditBuffer& buffer, std::string_view bytes);

struct Display {
    std::string text;         // the text with each block shown as its label
    std::size_t cursor = 0;   // byte offset into text
};
Display build_display(const EditBuffer& buffer);

// ---- Editing operations ------------------------------------------------

void delete_back(EditBuffer& buffer);
void delete_forward(EditBuffer& buffer);
void delete_word_back(EditBuffer& buffer);
void delete_word_forward(EditBuffer& buffer);
void delete_to_line_start(EditBuffer& buffer);
void delete_to_line_end(EditBuffer& buffer);

void move_word_left(EditBuffer& buffer);
void move_word_right(EditBuffer& buffer);
void move_line_up(EditBuffer& buffer);
void move_line_down(EditBuffer& buffer);

}  // namespace input
