// The undo history: every change as deltas, grouped into the steps that one
// undo takes back. A delta keeps only the side of a change that is not in
// the buffer, so one step costs work and memory in proportion to what it
// changed, never to the size of the text. Pure logic: no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "input/buffer.h"  // PasteBlock, TextStore
#include "render/incremental.h"

namespace input {

// One replacement of the text range at `at` and of the slice of blocks that
// touch it. The side in the buffer is known by its sizes; the other side is
// held here. Swapping the two sides undoes the change, and swapping again
// redoes it.
//
// The coordinates, one rule for both sides: each side's range starts at
// `at`, [at, present_end()) in the text now and [at, absent_end()) once
// swapped. An offset before `at` is the same on both sides, so blocks
// before the slice never move; an offset at or past the end of one side's
// range lies (absent size - present size) further on the other side, which
// to_absent and to_present say, so blocks after the slice move with the
// text. The blocks of the slice carry offsets of their own side.
//
// Loading blocks are the marks of a fetch, not the user's work: a delta
// never counts or keeps them, and is only swapped while there is none.
struct Delta {
    std::size_t at = 0;
    std::size_t present_size = 0;  // bytes of the range in the text now
    std::string absent;            // the bytes on the other side
    std::size_t block_index = 0;   // first block of the slice, loading blocks not counted
    std::size_t present_blocks = 0;
    Blocks absent_blocks;

    std::size_t present_end() const { return at + present_size; }
    std::size_t absent_end() const { return at + absent.size(); }
    // An offset p >= present_end() of the text now, on the other side.
    std::size_t to_absent(std::size_t p) const { return p - present_size + absent.size(); }
    // An offset p >= absent_end() of the other side, in the text now.
    std::size_t to_present(std::size_t p) const { return p - absent.size() + present_size; }
};

// Before the range of `bytes` at `at` changes: those bytes and the blocks
// that touch the range, edges included.
Delta capture_delta(std::string_view bytes, const Blocks& blocks, std::size_t at);
// After the change, which left `bytes` at the delta's offset; false when it
// changed nothing but loading blocks.
bool complete_delta(Delta& delta, std::string_view bytes, const Blocks& blocks);
// Exchanges the delta's side in the text and blocks for its other side;
// returns the span whose drawing changed, the blocks on either side included.
render::TextChange swap_sides(TextStore& text, Blocks& blocks, Delta& delta);

// Told of each span an undo or redo changed, for the layout to catch up.
using SwapSeen = std::function<void(const render::TextChange&)>;

// What a change was, for grouping.
enum class EditKind {
    Typing,       // typed text, a line feed included
    Backspace,    // one character before the cursor
    Delete,       // one character under the cursor
    Placeholder,  // the "[...]" of Ctrl+V, waiting for its fetch
    Landing,      // a finished fetch put in place of its placeholder
    Other,        // anything else: always a step of its own
};

using UndoClock = std::chrono::steady_clock;

// A run of typing (or of Backspace, or of Delete) that goes on after this
// pause anyway starts a new step.
inline constexpr std::chrono::milliseconds undo_pause{1000};
// What the history may keep beyond the text itself: the bytes and labels of
// the other sides, plus a fixed charge per delta. The oldest steps go first;
// the newest is always kept, however big.
inline constexpr std::size_t undo_memory_bound = std::size_t{64} << 20;

struct UndoStep {
    std::vector<Delta> deltas;  // in the order they were made
    std::size_t cursor_before = 0;
    std::size_t cursor_after = 0;
    EditKind kind = EditKind::Other;
    UndoClock::time_point last_change;
    bool open = true;            // a further change of the same run may join it
    bool ends_in_space = false;  // typing: the last character typed was whitespace
};

class UndoHistory {
public:
    explicit UndoHistory(std::size_t memory_bound = undo_memory_bound)
        : memory_bound_(memory_bound) {}

    // A change is about to be made with the cursor at `cursor`. `typed` is the
    // text of a Typing change, which decides the word boundary.
    void begin(EditKind kind, std::size_t cursor, UndoClock::time_point now,
               std::string_view typed = {});
    // Whether a change is open, so that deltas are wanted.
    bool recording() const { return in_change_; }
    void record(Delta delta);
    // The change is made; a change that recorded nothing is no step, but it
    // still ends the run before it.
    void end(std::size_t cursor);

    // Whether the newest step may be joined by the next change.
    void seal();

    // Take back the newest step, or make the newest undone one again; false
    // when there is none.
    bool undo(TextStore& text, Blocks& blocks, std::size_t& cursor, const SwapSeen& seen);
    bool redo(TextStore& text, Blocks& blocks, std::size_t& cursor, const SwapSeen& seen);

    std::size_t undo_steps() const { return done_.size(); }
    std::size_t redo_steps() const { return undone_.size(); }
    std::size_t kept_bytes() const { return kept_bytes_; }

private:
    bool joins_last(EditKind kind, std::size_t cursor, UndoClock::time_point now,
                    bool word_start) const;
    void trim();

    std::size_t memory_bound_;
    std::deque<UndoStep> done_;    // back: the next to undo
    std::deque<UndoStep> undone_;  // back: the next to redo
    UndoStep current_;
    bool joining_ = false;  // the current change goes into done_.back()
    bool in_change_ = false;
    std::size_t kept_bytes_ = 0;
};

}  // namespace input
