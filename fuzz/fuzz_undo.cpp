// Random edits, pastes, opened blocks and Ctrl+V placeholders recorded in the
// undo history, with undos and redos among them. Every undo must give back
// the text and blocks after the step before and the cursor of the step's
// start, every redo the state after its step; at the end, undoing all steps
// gives back the starting text and blocks, and redoing them the edited ones.
#include <fuzzer/FuzzedDataProvider.h>
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "input/buffer.h"
#include "input/editor.h"
#include "input/undo.h"

namespace {

using input::Blocks;
using input::Delta;
using input::EditBuffer;
using input::EditKind;
using input::PasteBlock;

const char* const kPieces[] = {"a", "b", " ", "\n", "\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x91\x8D",
                               "\xFF", "xyz"};

std::size_t block_end(const PasteBlock& b) { return b.start + b.length; }

Blocks user_blocks(const Blocks& blocks) {
    Blocks out;
    std::copy_if(blocks.begin(), blocks.end(), std::back_inserter(out),
                 [](const PasteBlock& b) { return !b.loading; });
    return out;
}

bool same(const PasteBlock& a, const PasteBlock& b, std::size_t shift_from, std::size_t shift_to) {
    return a.start - shift_from == b.start - shift_to && a.length == b.length && a.label == b.label;
}

// The smallest range, and the blocks over it, that tell `before` from
// `after`: the oracle for where a change happened.
Delta delta_between(const EditBuffer& before, const EditBuffer& after) {
    const std::string& a = before.text;
    const std::string& b = after.text;
    const Blocks pre = user_blocks(before.blocks);
    const Blocks post = user_blocks(after.blocks);
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    std::size_t i = 0;
    while (i < pre.size() && i < post.size() && same(pre[i], post[i], 0, 0)) ++i;
    if (i < pre.size()) p = std::min(p, pre[i].start);
    if (i < post.size()) p = std::min(p, post[i].start);
    std::size_t j = 0;
    while (j < pre.size() - i && j < post.size() - i &&
           same(pre[pre.size() - 1 - j], post[post.size() - 1 - j], a.size(), b.size())) {
        ++j;
    }
    std::size_t end_a = a.size() - s;
    std::size_t end_b = b.size() - s;
    for (std::size_t k = i; k < pre.size() - j; ++k) end_a = std::max(end_a, block_end(pre[k]));
    for (std::size_t k = i; k < post.size() - j; ++k) end_b = std::max(end_b, block_end(post[k]));
    const std::size_t suffix = std::min(a.size() - end_a, b.size() - end_b);
    Delta delta = input::capture_delta(before, p, a.size() - suffix - p);
    input::complete_delta(delta, after, b.size() - suffix - p);
    return delta;
}

bool same_state(const EditBuffer& x, const EditBuffer& y) {
    const Blocks bx = user_blocks(x.blocks);
    const Blocks by = user_blocks(y.blocks);
    return x.text == y.text && bx.size() == by.size() &&
           std::equal(bx.begin(), bx.end(), by.begin(),
                      [](const PasteBlock& u, const PasteBlock& v) { return same(u, v, 0, 0); });
}

// What the history should hold: per step the state after it and the cursor
// at its start.
struct ModelStep {
    EditBuffer after;
    std::size_t cursor_before = 0;
};

class Session {
public:
    explicit Session(FuzzedDataProvider& fuzz) : fuzz_(fuzz) {
        const int pieces = fuzz_.ConsumeIntegralInRange(0, 16);
        for (int i = 0; i < pieces; ++i) buffer_.text += fuzz_.PickValueInArray(kPieces);
        buffer_.cursor = buffer_.text.size();
        start_ = buffer_;
    }

    void run() {
        while (fuzz_.remaining_bytes() > 0) step(fuzz_.ConsumeIntegralInRange(0, 15));
        if (loading()) land();
        while (!done_.empty()) undo();
        check(!history_.undo(buffer_) && same_state(buffer_, start_));
        while (!undone_.empty()) redo();
        check(!history_.redo(buffer_));
    }

private:
    bool loading() const { return input::find_loading_block(buffer_.blocks).has_value(); }

    void step(int op) {
        now_ += std::chrono::milliseconds(fuzz_.ConsumeBool() ? 30 : 1500);
        switch (op) {
            case 0:
            case 1: {
                const std::string typed = fuzz_.PickValueInArray(kPieces);
                change(EditKind::Typing, typed, [&] { input::insert_at_cursor(buffer_, typed); });
                break;
            }
            case 2: change(EditKind::Backspace, {}, [&] { input::delete_back(buffer_); }); break;
            case 3: change(EditKind::Delete, {}, [&] { input::delete_forward(buffer_); }); break;
            case 4: change(EditKind::Other, {}, [&] { input::delete_word_back(buffer_); }); break;
            case 5: change(EditKind::Other, {}, [&] { input::delete_word_forward(buffer_); }); break;
            case 6: change(EditKind::Other, {}, [&] { input::delete_to_line_start(buffer_); }); break;
            case 7: change(EditKind::Other, {}, [&] { input::delete_to_line_end(buffer_); }); break;
            case 8: {
                const std::string clip(fuzz_.ConsumeBool() ? 3 : 130, fuzz_.ConsumeBool() ? 'q' : ' ');
                change(EditKind::Other, {}, [&] {
                    input::splice_paste(buffer_, buffer_.cursor, 0, clip);
                });
                break;
            }
            case 9: open_block(); break;
            case 10: buffer_.cursor = input::move_left(buffer_.text, buffer_.blocks, buffer_.cursor);
                     change(EditKind::Other, {}, [] {});
                     break;
            case 11: placeholder(); break;
            case 12: if (loading()) land(); break;
            case 13: if (!loading() && !done_.empty()) undo(); break;
            default: if (!loading() && !undone_.empty()) redo(); break;
        }
    }

    template <typename Edit>
    void change(EditKind kind, const std::string& typed, Edit edit) {
        const EditBuffer before = buffer_;
        const std::size_t steps = history_.undo_steps();
        history_.begin(kind, buffer_.cursor, now_, typed);
        edit();
        if (!same_state(before, buffer_)) history_.record(delta_between(before, buffer_));
        history_.end(buffer_.cursor);
        const std::size_t now_steps = history_.undo_steps();
        if (now_steps == steps + 1) {
            done_.push_back({buffer_, before.cursor});
            undone_.clear();
        } else if (now_steps + 1 == steps) {
            done_.pop_back();  // a failed Ctrl+V: its step is gone
        } else if (!same_state(before, buffer_)) {
            check(now_steps == steps && !done_.empty());
            done_.back().after = buffer_;  // joined the step before
            undone_.clear();
        }
        check(history_.redo_steps() == undone_.size() && now_steps == done_.size());
    }

    // The block at or next to the cursor becomes plain text.
    void open_block() {
        Blocks& blocks = buffer_.blocks;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i].loading || buffer_.cursor < blocks[i].start ||
                buffer_.cursor > block_end(blocks[i])) {
                continue;
            }
            change(EditKind::Other, {}, [&] {
                buffer_.cursor = blocks[i].start;
                input::erase_block(blocks, i);
            });
            return;
        }
    }

    void placeholder() {
        if (loading()) return;
        const std::size_t at = buffer_.cursor;
        change(EditKind::Placeholder, {}, [&] { input::insert_at_cursor(buffer_, "[...]"); });
        input::add_block(buffer_.blocks, at, 5, std::string(input::loading_label), true);
    }

    void land() {
        const std::size_t i = *input::find_loading_block(buffer_.blocks);
        const PasteBlock block = buffer_.blocks[i];
        const std::string clip(fuzz_.ConsumeIntegralInRange(0, 2) * 70, 'c');
        change(EditKind::Landing, {}, [&] {
            input::erase_block(buffer_.blocks, i);
            input::splice_paste(buffer_, block.start, block.length, clip);
        });
    }

    void undo() {
        check(history_.undo(buffer_));
        undone_.push_back(std::move(done_.back()));
        done_.pop_back();
        const EditBuffer& expected = done_.empty() ? start_ : done_.back().after;
        check(same_state(buffer_, expected) && buffer_.cursor == undone_.back().cursor_before);
    }

    void redo() {
        check(history_.redo(buffer_));
        done_.push_back(std::move(undone_.back()));
        undone_.pop_back();
        check(same_state(buffer_, done_.back().after) &&
              buffer_.cursor == done_.back().after.cursor);
    }

    FuzzedDataProvider& fuzz_;
    EditBuffer buffer_;
    EditBuffer start_;
    input::UndoHistory history_;
    input::UndoClock::time_point now_{};
    std::vector<ModelStep> done_;
    std::vector<ModelStep> undone_;
};

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Session session(fuzz);
    session.run();
    return 0;
}
