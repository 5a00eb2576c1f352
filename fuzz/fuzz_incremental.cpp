// The incremental layout against the whole one: random edits, cursor moves,
// paste labels appearing, landing and going, resizes and prompts; after
// every step (or a run of steps laid out at once) the kept layout's frame
// must equal the frame laid out afresh from the display string.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "input/buffer.h"
#include "input/editor.h"
#include "render/incremental.h"
#include "render/render.h"

namespace {

const char* const kPrompts[] = {"", "> ", "\x1b[1;31m> ", "a long prompt that wraps > ",
                                "two\nrows> ", "\t\xE4\xB8\x96> "};

// Every cluster and layout rule: wrapping spaces, wide and joined
// characters, emoji, controls, carriage returns alone and paired.
const char* const kPieces[] = {
    "a", "bb", "word ", " ", "  ", "\t", "\n", "\n\n", "\r", "\r\n", "\x1b", "\x1b[1m",
    "\x07", "\x7f", "\xC3\xA9", "\xCC\x81", "\xE2\x80\x8D", "\xC2\x9B", "\xF0\x9F\x91\x8D",
    "\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xA9", "\xE4\xB8\x96", "\xEF\xB8\x8F", "\xFF", "\xE2\x82",
    "abcdefghijklmnopqrstuvwxyz", "x y z w v u t s r q p o n m",
};

// Labels as the editor makes them, and others that leave a colour on, cut
// a colour setting off, or are empty.
const char* const kLabels[] = {
    "[loading clipboard...]", "", "\x1b[1;32m[", "\x1b[2m dim ", "\x1b[0m", "\x1b[3", "\r",
    "\xE4\xB8\x96\xE4\xB8\x96\xE4\xB8\x96 wide", "\x1b[31mred\x1b[39m",
};

class Session {
public:
    explicit Session(FuzzedDataProvider& fuzz)
        : fuzz_(fuzz),
          prompt_(fuzz.PickValueInArray(kPrompts)),
          layout_(prompt_),
          width_(fuzz.ConsumeIntegralInRange(10, 40)),
          height_(fuzz.ConsumeIntegralInRange<std::size_t>(1, 8)) {
        for (int n = fuzz_.ConsumeIntegralInRange(0, 40); n > 0; --n)
            buffer_.text += fuzz_.PickValueInArray(kPieces);
        buffer_.cursor = fuzz_.ConsumeIntegralInRange<std::size_t>(0, buffer_.text.size());
        layout_.reset(document());
        compare();
    }

    void run() {
        while (fuzz_.remaining_bytes() > 0) {
            const int steps = fuzz_.ConsumeBool() ? 1 : fuzz_.ConsumeIntegralInRange(2, 5);
            std::optional<render::TextChange> change;
            for (int i = 0; i < steps; ++i) {
                if (auto c = step()) change = change ? render::merge_changes(*change, *c) : *c;
            }
            if (change) layout_.update(document(), *change);
            compare();
        }
    }

private:
    std::optional<render::TextChange> step() {
        switch (fuzz_.ConsumeIntegralInRange(0, 6)) {
            case 0:
            case 1: return edit();
            case 2: return add_label();
            case 3: return remove_label();
            case 4:
                width_ = fuzz_.ConsumeIntegralInRange(10, 40);
                height_ = fuzz_.ConsumeIntegralInRange<std::size_t>(1, 8);
                return std::nullopt;
            default:
                buffer_.cursor =
                    fuzz_.ConsumeIntegralInRange<std::size_t>(0, buffer_.text.size());
                return std::nullopt;
        }
    }

    // Replaces a range, widened over every block it touches (they go with it).
    render::TextChange edit() {
        std::string& text = buffer_.text;
        std::size_t a = fuzz_.ConsumeIntegralInRange<std::size_t>(0, text.size());
        std::size_t b = std::min(text.size(), a + fuzz_.ConsumeIntegralInRange<std::size_t>(0, 12));
        input::Blocks& blocks = buffer_.blocks;
        for (std::size_t i = 0; i < blocks.size();) {
            const input::PasteBlock& block = blocks[i];
            if (block.start <= b && a <= block.start + block.length) {
                a = std::min(a, block.start);
                b = std::max(b, block.start + block.length);
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        std::string bytes;
        for (int n = fuzz_.ConsumeIntegralInRange(0, 3); n > 0; --n)
            bytes += fuzz_.PickValueInArray(kPieces);
        text.replace(a, b - a, bytes);
        for (input::PasteBlock& block : blocks) {
            if (block.start >= b) block.start = block.start - (b - a) + bytes.size();
        }
        std::size_t& c = buffer_.cursor;
        if (c > b) {
            c = c - (b - a) + bytes.size();
        } else if (c >= a) {
            c = a + bytes.size();
        }
        return {a, b - a, bytes.size()};
    }

    // A label over a free range: a loading placeholder, a collapsed paste,
    // or one of the odd ones.
    std::optional<render::TextChange> add_label() {
        const std::string& text = buffer_.text;
        const std::size_t start = fuzz_.ConsumeIntegralInRange<std::size_t>(0, text.size());
        const std::size_t end =
            std::min(text.size(), start + fuzz_.ConsumeIntegralInRange<std::size_t>(0, 40));
        for (const input::PasteBlock& block : buffer_.blocks) {
            if (block.start <= end && start <= block.start + block.length) return std::nullopt;
        }
        const std::string label =
            fuzz_.ConsumeBool() ? render::paste_label(std::string_view(text).substr(start, end - start))
                                : fuzz_.PickValueInArray(kLabels);
        input::add_block(buffer_.blocks, start, end - start, label);
        return render::TextChange{start, end - start, end - start};
    }

    std::optional<render::TextChange> remove_label() {
        input::Blocks& blocks = buffer_.blocks;
        if (blocks.empty()) return std::nullopt;
        const std::size_t i = fuzz_.ConsumeIntegralInRange<std::size_t>(0, blocks.size() - 1);
        const render::TextChange change{blocks[i].start, blocks[i].length, blocks[i].length};
        input::erase_block(blocks, i);
        return change;
    }

    render::Document document() const {
        render::Document doc{buffer_.text, {}};
        for (const input::PasteBlock& block : buffer_.blocks)
            doc.labels.push_back({block.start, block.length, block.label});
        return doc;
    }

    void compare() {
        const render::Frame kept =
            layout_.frame(document(), buffer_.cursor, width_, height_);
        const render::Frame whole = input::compose_frame(prompt_, buffer_, width_,
                                                         static_cast<int>(height_));
        check(kept.rows == whole.rows);
        check(kept.cursor_row == whole.cursor_row);
        check(kept.cursor_col == whole.cursor_col);
    }

    FuzzedDataProvider& fuzz_;
    std::string prompt_;
    render::IncrementalLayout layout_;
    int width_;
    std::size_t height_;
    input::EditBuffer buffer_;
};

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Session(fuzz).run();
    return 0;
}
