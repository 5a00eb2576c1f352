// The editor core with a history under random keys: Up, Down, Ctrl+R and its
// keys among edits, undo and opened blocks. Whatever the keys, the text is
// valid UTF-8 and, once no search is shown, the kept layout's frame is the
// whole layout's: a recall and a search's end reach it as changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "input/core.h"
#include "render/render.h"

namespace {

constexpr const char* kTexts[] = {"one", "two\nlines", "ma\xc3\xa9ke", "", "x", "two\nlines"};
constexpr const char* kKeys[] = {"\x1b[A", "\x1b[B", "\x12", "a", "e", "\n", "\x7f", "\r",
                                 "\x1b", "\x07", "\x1f", "\x19", "\x0f", "\x1b[D", "\x1b[1;5A",
                                 "\x0b", "\xc3\xa9"};

input::HistoryView history(FuzzedDataProvider& fuzz) {
    input::EntryList list;
    const std::size_t max = fuzz.ConsumeIntegralInRange<std::size_t>(1, 6);
    for (int n = fuzz.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        input::HistoryEntry entry{fuzz.PickValueInArray(kTexts), {}};
        if (fuzz.ConsumeBool()) {
            // A folded paste of its own before the text.
            const std::string pasted(fuzz.ConsumeIntegralInRange(121, 140), 'p');
            entry.blocks.push_back({0, pasted.size(), render::paste_label(pasted)});
            entry.text = pasted + entry.text;
        }
        list.add(std::make_shared<const input::HistoryEntry>(std::move(entry)), max);
    }
    return list.view();
}

input::KeyEvent key_of(const std::string& bytes) {
    input::KeyDecoder decoder;
    const input::Clock::time_point now{};
    decoder.push(bytes, now);
    const auto later = now + std::chrono::seconds(1);
    std::optional<input::KeyEvent> key = decoder.next(later);
    return key ? *key : input::KeyEvent{};
}

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    input::PromptOptions options;
    options.mode = input::EditorMode::Edit;
    options.enter_newline = true;
    options.history = std::make_shared<const input::HistoryView>(history(fuzz));
    const std::string prompt = "> ";
    input::EditorCore core(input::EditBuffer(), options);
    render::IncrementalLayout layout(prompt);
    const int width = fuzz.ConsumeIntegralInRange(10, 30);
    const std::size_t height = fuzz.ConsumeIntegralInRange<std::size_t>(1, 6);
    input::Clock::time_point now{};
    while (fuzz.remaining_bytes() > 0) {
        const std::string bytes = fuzz.PickValueInArray(kKeys);
        now += std::chrono::milliseconds(fuzz.ConsumeIntegralInRange(0, 1500));
        if (core.on_key(key_of(bytes), now).end) break;
        check(render::is_well_formed_utf8(core.buffer().text()));
        const render::Frame kept = core.frame(layout, prompt, width, static_cast<int>(height));
        if (!core.searching()) {
            const render::Frame whole =
                input::compose_frame(prompt, core.buffer(), width, static_cast<int>(height));
            check(kept.rows == whole.rows && kept.cursor_row == whole.cursor_row &&
                  kept.cursor_col == whole.cursor_col);
        } else {
            check(kept.rows.size() >= 1);
        }
    }
    return 0;
}
