// Deltas of the text and its blocks, and the steps that group them.
#include "input/undo.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "input/words.h"

namespace input {

namespace {

// What a delta keeps beyond the text: its other side and a fixed charge for
// the record itself, so that many tiny steps are bounded too.
std::size_t charge(const Delta& delta) {
    std::size_t bytes = sizeof(Delta) + delta.absent.size();
    for (const PasteBlock& block : delta.absent_blocks) {
        bytes += sizeof(PasteBlock) + block.label.size();
    }
    return bytes;
}

std::size_t charge(const UndoStep& step) {
    std::size_t bytes = sizeof(UndoStep);
    for (const Delta& delta : step.deltas) bytes += charge(delta);
    return bytes;
}

bool touches_no_block(const Delta& delta) {
    return delta.present_blocks == 0 && delta.absent_blocks.empty();
}

// Folds `next` into `last` when the two are one contiguous run of inserted
// or of deleted bytes away from every block, so a typed word is one delta.
bool coalesce(Delta& last, Delta& next) {
    if (!touches_no_block(last) || !touches_no_block(next) ||
        last.block_index != next.block_index) {
        return false;
    }
    const bool inserts = last.absent.empty() && next.absent.empty();
    const bool deletes = last.present_size == 0 && next.present_size == 0;
    // Taking away exactly what was just put in: a Ctrl+V whose fetch failed.
    if (last.absent.empty() && next.present_size == 0 && next.at == last.at &&
        next.absent.size() == last.present_size) {
        last.present_size = 0;
        return true;
    }
    if (inserts && next.at == last.present_end()) {
        last.present_size += next.present_size;
        return true;
    }
    if (deletes && next.at == last.at) {
        last.absent += next.absent;
        return true;
    }
    if (deletes && next.absent_end() == last.at) {
        next.absent += last.absent;
        last.absent = std::move(next.absent);
        last.at = next.at;
        return true;
    }
    return false;
}

bool is_empty(const Delta& delta) {
    return delta.present_size == 0 && delta.absent.empty() && touches_no_block(delta);
}

bool same_block(const PasteBlock& a, const PasteBlock& b) {
    return a.start == b.start && a.length == b.length && a.label == b.label;
}

}  // namespace

Delta capture_delta(std::string_view bytes, const Blocks& blocks, std::size_t at) {
    Delta delta;
    delta.at = at;
    delta.present_size = bytes.size();
    delta.absent = std::string(bytes);
    for (const PasteBlock& block : blocks) {
        if (block.loading) continue;
        if (block.end() < at) {
            ++delta.block_index;
        } else if (block.start <= delta.present_end()) {
            delta.absent_blocks.push_back(block);
        } else {
            break;
        }
    }
    return delta;
}

// The capture holds the old side, which is the one that will be absent;
// what is counted now is the new side in the buffer.
bool complete_delta(Delta& delta, std::string_view bytes, const Blocks& blocks) {
    delta.present_size = bytes.size();
    delta.present_blocks = 0;
    bool same = bytes == delta.absent;
    std::size_t index = 0;
    for (const PasteBlock& block : blocks) {
        if (block.loading) continue;
        if (index++ < delta.block_index) continue;
        if (block.start > delta.present_end()) break;
        same = same && delta.present_blocks < delta.absent_blocks.size() &&
               same_block(block, delta.absent_blocks[delta.present_blocks]);
        ++delta.present_blocks;
    }
    return !(same && delta.present_blocks == delta.absent_blocks.size());
}

// Loading blocks never lie in the way: the editor undoes only without them.
render::TextChange swap_sides(TextStore& text, Blocks& blocks, Delta& delta) {
    const auto first = blocks.begin() + static_cast<std::ptrdiff_t>(delta.block_index);
    const auto last = first + static_cast<std::ptrdiff_t>(delta.present_blocks);
    // The span drawn anew, in the coordinates of the text now: the range and
    // every block over it, on either side.
    std::size_t low = delta.at;
    std::size_t high = delta.present_end();
    for (auto it = first; it != last; ++it) {
        low = std::min(low, it->start);
        high = std::max(high, it->end());
    }
    for (const PasteBlock& block : delta.absent_blocks) {
        low = std::min(low, block.start);
        if (block.end() > delta.absent_end()) high = std::max(high, delta.to_present(block.end()));
    }
    const render::TextChange change{low, high - low, delta.to_absent(high) - low};
    // After the slice, the blocks move to the other side's coordinates.
    for (auto it = last; it != blocks.end(); ++it) it->start = delta.to_absent(it->start);
    std::string present(text.span(delta.at, delta.present_size));
    text.replace(delta.at, delta.present_end(), delta.absent);
    Blocks present_blocks(std::make_move_iterator(first), std::make_move_iterator(last));
    const auto after = blocks.erase(first, last);
    blocks.insert(after, std::make_move_iterator(delta.absent_blocks.begin()),
                  std::make_move_iterator(delta.absent_blocks.end()));
    delta.present_size = delta.absent.size();
    delta.absent = std::move(present);
    delta.present_blocks = delta.absent_blocks.size();
    delta.absent_blocks = std::move(present_blocks);
    return change;
}

bool UndoHistory::joins_last(EditKind kind, std::size_t cursor, UndoClock::time_point now,
                             bool word_start) const {
    if (done_.empty()) return false;
    const UndoStep& last = done_.back();
    // A fetch that lands where Ctrl+V left its placeholder completes that
    // paste: one undo takes back the whole Ctrl+V.
    if (kind == EditKind::Landing) return last.kind == EditKind::Placeholder;
    if (kind != EditKind::Typing && kind != EditKind::Backspace && kind != EditKind::Delete) {
        return false;
    }
    // A word typed after whitespace starts a step: the space ends the word before it.
    return last.open && last.kind == kind && last.cursor_after == cursor &&
           now - last.last_change < undo_pause &&
           !(kind == EditKind::Typing && last.ends_in_space && word_start);
}

void UndoHistory::begin(EditKind kind, std::size_t cursor, UndoClock::time_point now,
                        std::string_view typed) {
    const bool word_start = !typed.empty() && !is_word_space(typed.front());
    joining_ = joins_last(kind, cursor, now, word_start);
    in_change_ = true;
    current_ = UndoStep{};
    current_.kind = kind;
    current_.cursor_before = cursor;
    current_.last_change = now;
    current_.ends_in_space = !typed.empty() && is_word_space(typed.back());
}

void UndoHistory::record(Delta delta) {
    if (!in_change_) return;
    std::vector<Delta>& deltas = joining_ ? done_.back().deltas : current_.deltas;
    // Only a step already in the history counts towards its memory.
    const auto kept = [this](const Delta& d) { return joining_ ? charge(d) : 0; };
    if (!deltas.empty()) {
        kept_bytes_ -= kept(deltas.back());
        const bool folded = coalesce(deltas.back(), delta);
        if (folded && is_empty(deltas.back())) {
            deltas.pop_back();
            return;
        }
        kept_bytes_ += kept(deltas.back());
        if (folded) return;
    }
    kept_bytes_ += kept(delta);
    deltas.push_back(std::move(delta));
}

void UndoHistory::end(std::size_t cursor) {
    if (!in_change_) return;
    in_change_ = false;
    if (joining_) {
        UndoStep& last = done_.back();
        last.cursor_after = cursor;
        last.last_change = current_.last_change;
        last.ends_in_space = current_.ends_in_space;
        if (current_.kind == EditKind::Landing) {
            last.kind = EditKind::Landing;
            last.open = false;
        }
        if (last.deltas.empty()) {
            kept_bytes_ -= charge(last);
            done_.pop_back();
        }
    } else if (current_.deltas.empty()) {
        seal();
        return;
    } else {
        seal();
        current_.cursor_after = cursor;
        kept_bytes_ += charge(current_);
        done_.push_back(std::move(current_));
    }
    // A new change makes the undone steps unreachable.
    for (const UndoStep& step : undone_) kept_bytes_ -= charge(step);
    undone_.clear();
    trim();
}

void UndoHistory::seal() {
    if (!done_.empty()) done_.back().open = false;
}

bool UndoHistory::undo(TextStore& text, Blocks& blocks, std::size_t& cursor,
                       const SwapSeen& seen) {
    if (done_.empty()) return false;
    UndoStep step = std::move(done_.back());
    done_.pop_back();
    kept_bytes_ -= charge(step);
    for (auto it = step.deltas.rbegin(); it != step.deltas.rend(); ++it) {
        seen(swap_sides(text, blocks, *it));
    }
    cursor = step.cursor_before;
    step.open = false;
    kept_bytes_ += charge(step);
    undone_.push_back(std::move(step));
    seal();
    trim();
    return true;
}

bool UndoHistory::redo(TextStore& text, Blocks& blocks, std::size_t& cursor,
                       const SwapSeen& seen) {
    if (undone_.empty()) return false;
    UndoStep step = std::move(undone_.back());
    undone_.pop_back();
    kept_bytes_ -= charge(step);
    for (Delta& delta : step.deltas) seen(swap_sides(text, blocks, delta));
    cursor = step.cursor_after;
    kept_bytes_ += charge(step);
    done_.push_back(std::move(step));
    trim();
    return true;
}

// The oldest steps go first; the next undo and the next redo always stay.
void UndoHistory::trim() {
    while (kept_bytes_ > memory_bound_ && done_.size() > 1) {
        kept_bytes_ -= charge(done_.front());
        done_.pop_front();
    }
    while (kept_bytes_ > memory_bound_ && undone_.size() > 1) {
        kept_bytes_ -= charge(undone_.front());
        undone_.pop_front();
    }
}

}  // namespace input
