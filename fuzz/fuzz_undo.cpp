// Random edits, pastes, opened blocks and Ctrl+V placeholders recorded in the
// undo history, with undos and redos among them. Every undo must give back
// the text and blocks after the step before and the cursor of the step's
// start, every redo the state after its step; at the end, undoing all steps
// gives back the starting text and blocks, and redoing them the edited ones.
#include <fuzzer/FuzzedDataProvider.h>
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "input/buffer.h"
#include "input/undo.h"

namespace {

using input::Blocks;
using input::EditBuffer;
using input::EditKind;
using input::PasteBlock;

const char* const kPieces[] = {"a", "b", " ", "\n", "\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x91\x8D",
                               "\xFF", "xyz"};

// Text and blocks as the user sees them: loading blocks are a fetch's marks.
bool same_state(const EditBuffer& x, const EditBuffer& y) {
    const auto user = [](const PasteBlock& b) { return !b.loading; };
    Blocks bx;
    Blocks by;
    std::copy_if(x.blocks().begin(), x.blocks().end(), std::back_inserter(bx), user);
    std::copy_if(y.blocks().begin(), y.blocks().end(), std::back_inserter(by), user);
    return x.text() == y.text() &&
           std::equal(bx.begin(), bx.end(), by.begin(), by.end(),
                      [](const PasteBlock& u, const PasteBlock& v) {
                          return u.start == v.start && u.length == v.length && u.label == v.label;
                      });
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
        std::string text;
        for (int i = 0; i < pieces; ++i) text += fuzz_.PickValueInArray(kPieces);
        buffer_ = EditBuffer(text, text.size());
        buffer_.record_into(&history_);
        start_ = buffer_;
    }

    void run() {
        while (fuzz_.remaining_bytes() > 0) step(fuzz_.ConsumeIntegralInRange(0, 15));
        if (loading()) land();
        while (!done_.empty()) undo();
        check(!buffer_.undo() && same_state(buffer_, start_));
        while (!undone_.empty()) redo();
        check(!buffer_.redo());
    }

private:
    bool loading() const { return buffer_.loading_range().has_value(); }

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
            case 4: other(input::delete_word_back); break;
            case 5: other(input::delete_word_forward); break;
            case 6: other(input::delete_to_line_start); break;
            case 7: other(input::delete_to_line_end); break;
            case 8: {
                const std::size_t size = fuzz_.ConsumeBool() ? 3 : 130;
                const std::string clip(size, fuzz_.ConsumeBool() ? 'q' : ' ');
                change(EditKind::Other, {}, [&] {
                    input::paste_over(buffer_, {buffer_.cursor(), buffer_.cursor()}, clip);
                });
                break;
            }
            case 9: other(input::open_block); break;
            case 10:
                change(EditKind::Other, {}, [&] {
                    buffer_.set_cursor(input::move_left(buffer_.text(), buffer_.blocks(),
                                                        buffer_.cursor()));
                });
                break;
            case 11: placeholder(); break;
            case 12: if (loading()) land(); break;
            case 13: if (!loading() && !done_.empty()) undo(); break;
            default: if (!loading() && !undone_.empty()) redo(); break;
        }
    }

    void other(void (*edit)(EditBuffer&)) {
        change(EditKind::Other, {}, [&] { edit(buffer_); });
    }

    template <typename Edit>
    void change(EditKind kind, const std::string& typed, Edit edit) {
        const EditBuffer before = buffer_;
        const std::size_t steps = history_.undo_steps();
        history_.begin(kind, buffer_.cursor(), now_, typed);
        edit();
        history_.end(buffer_.cursor());
        const std::size_t now_steps = history_.undo_steps();
        if (now_steps == steps + 1) {
            done_.push_back({buffer_, before.cursor()});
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

    // Ctrl+V's placeholder, covered by the loading block.
    void placeholder() {
        if (loading()) return;
        change(EditKind::Placeholder, {}, [&] {
            buffer_.replace({buffer_.cursor(), buffer_.cursor()}, "[...]",
                            input::Cover{std::string(input::loading_label), true});
        });
    }

    // The fetch lands: text in place of the placeholder, or none.
    void land() {
        const input::Range place = *buffer_.loading_range();
        const std::string clip(fuzz_.ConsumeIntegralInRange(0, 2) * 70, 'c');
        change(EditKind::Landing, {}, [&] { input::paste_over(buffer_, place, clip); });
    }

    void undo() {
        check(buffer_.undo());
        undone_.push_back(std::move(done_.back()));
        done_.pop_back();
        const EditBuffer& expected = done_.empty() ? start_ : done_.back().after;
        check(same_state(buffer_, expected) && buffer_.cursor() == undone_.back().cursor_before);
    }

    void redo() {
        check(buffer_.redo());
        done_.push_back(std::move(undone_.back()));
        undone_.pop_back();
        check(same_state(buffer_, done_.back().after) &&
              buffer_.cursor() == done_.back().after.cursor());
    }

    FuzzedDataProvider& fuzz_;
    input::UndoHistory history_;
    EditBuffer buffer_;
    EditBuffer start_;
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
