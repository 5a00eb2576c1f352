// The clipboard paste among random edits: Ctrl+V, typed "/clip", and
// fetches that finish early, late, empty, long or failed. After every step the paste blocks stay sorted,
// inside the text and apart, and a frame and its redraw can be composed.
#include <fuzzer/FuzzedDataProvider.h>
#include "fuzz/fuzz_support.h"

#include <string>

#include "input/buffer.h"
#include "input/core.h"
#include "render/render.h"

namespace {

using input::EditBuffer;
using input::PasteBlock;

// "/clip" comes both whole and as single letters, so the command can also be completed one key at
// a time. The last piece is a byte that is never valid UTF-8.
const char* const kPieces[] = {"a", " ", "\n", "/", "c", "l", "i", "p", "/clip", "\xC3\xA9",
                               "\xE4\xB8\x96", "\r", "\x1b", "\xFF"};

// One editing session driven by the fuzz bytes. The buffer and the pending paste live across
// steps, so any edits may fall between the start of a fetch and its landing.
class Session {
public:
    explicit Session(FuzzedDataProvider& fuzz) : fuzz_(fuzz) {}

    void run() {
        // Ends because choosing a step takes at least one byte while any remain.
        while (fuzz_.remaining_bytes() > 0) {
            step(fuzz_.ConsumeIntegralInRange(0, 11));
            check_invariants();
        }
    }

private:
    // The fetch running lands, as the tool's text would.
    void finish_fetch() {
        // With no fetch running the step does nothing, and the invariants are still checked after
        // it.
        if (!pending_.active) return;
        std::string clip;
        // The text that lands is empty, up to 40 arbitrary bytes, or a run of 100 to 400 letters.
        switch (fuzz_.ConsumeIntegralInRange(0, 2)) {
            case 0: break;
            case 1: clip = fuzz_.ConsumeRandomLengthString(40); break;
            default: clip = std::string(fuzz_.ConsumeIntegralInRange(100, 400), 'w'); break;
        }
        input::land_paste(pending_, buffer_, clip);
    }

    void step(int op) {
        EditBuffer& b = buffer_;
        switch (op) {
            case 0:
                input::insert_at_cursor(b, fuzz_.PickValueInArray(kPieces));
                // Looked for after each insertion, since any piece may be the one that completes
                // the command.
                input::check_clip_command(pending_, b, 0);
                break;
            case 1: input::start_paste_at_cursor(pending_, b); break;
            case 2: finish_fetch(); break;
            case 3: input::delete_forward(b); break;
            case 4: input::delete_back(b); break;
            case 5: input::delete_word_back(b); break;
            case 6: input::delete_word_forward(b); break;
            case 7: input::delete_to_line_end(b); break;
            case 8: b.set_cursor(input::move_left(b.text(), b.blocks(), b.cursor())); break;
            case 9: b.set_cursor(input::move_right(b.text(), b.blocks(), b.cursor())); break;
            case 10: input::move_line_up(b); break;
            default:
                // An empty range at the cursor, so the paste inserts and replaces nothing.
                input::paste_over(b, {b.cursor(), b.cursor()}, fuzz_.ConsumeRandomLengthString(200));
                break;
        }
    }

    void check_invariants() {
        const std::size_t size = buffer_.text().size();
        const std::size_t cursor = buffer_.cursor();
        check(cursor <= size);
        std::size_t previous_start = 0;
        std::size_t previous_end = 0;
        int loading = 0;
        for (const PasteBlock& block : buffer_.blocks()) {
            const std::size_t end = block.start + block.length;
            check(block.start >= previous_start && end <= size);
            // Blocks may touch but not overlap: after one over 2 to 5, the next may start at 5 but
            // not at 4.
            check(block.length > 0 && block.start >= previous_end);
            // The cursor may stand at either edge of a block, never within: for a block over 2 to
            // 5, cursors 2 and 5 pass, 3 and 4 do not.
            check(!(block.start < cursor && cursor < end));
            loading += block.loading ? 1 : 0;
            previous_start = block.start;
            previous_end = end;
        }
        check(loading <= 1);
        // This holds one way only: a loading block needs an active fetch, but a fetch may be
        // active with no loading block left in the text.
        check(loading == 0 || pending_.active);
        const render::Frame frame = input::compose_frame("> ", buffer_, 20, 5);
        // The second half also rules out a frame with no rows.
        check(frame.rows.size() <= 5 && frame.cursor_row < frame.rows.size());
        // Starting from a fresh state keeps earlier frames out of it, so each redraw has to
        // produce bytes even when the step changed nothing.
        render_ = render::RenderState{};
        check(!render::compose_redraw(render_, frame).empty());
    }

    // Held by reference, so the provider must outlive the session.
    FuzzedDataProvider& fuzz_;
    EditBuffer buffer_;
    input::PendingPaste pending_;
    render::RenderState render_;
};

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Session session(fuzz);
    session.run();
    return 0;
}
