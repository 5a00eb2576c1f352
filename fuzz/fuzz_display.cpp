// The editor's drawing of any keys: bytes typed into the buffer, some regions
// collapsed into paste labels, laid out after a prompt that leaves a colour
// on. Nothing the user typed reaches a row as a control: every escape in a
// row begins a colour setting (the prompt's, a label's or the layout's own),
// every row is UTF-8 without C0 or C1 controls, and none is wider than the
// terminal.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_rows.h"
#include "fuzz/fuzz_support.h"
#include "input/buffer.h"
#include "render/render.h"

namespace {

const char* const kPrompts[] = {"", "> ", "\x1b[1;31m> ", "\x1b[2m\xE2\x9D\xAF \x1b[0m"};

// "\e[", digits and semicolons, "m".
bool is_colour_setting(std::string_view row, std::size_t i) {
    if (i + 1 >= row.size() || row[i + 1] != '[') return false;
    std::size_t end = i + 2;
    while (end < row.size() && ((row[end] >= '0' && row[end] <= '9') || row[end] == ';')) ++end;
    return end < row.size() && row[end] == 'm';
}

void check_row(std::string_view row, std::size_t width) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto b = static_cast<unsigned char>(row[i]);
        check(b >= 0x20 || (b == 0x1B && is_colour_setting(row, i)));
    }
    for_each_character(row, [](const render::Utf8Char& c) {
        check(c.valid && !is_encoded_control(c));
    });
    check(cells(strip_control_sequences(row)) <= width);
}

// The character boundary at or before p in valid text; pastes begin and end on one.
std::size_t boundary(std::string_view text, std::size_t p) {
    while (p > 0 && p < text.size() &&
           render::is_utf8_continuation(static_cast<unsigned char>(text[p])))
        --p;
    return p;
}

// A block over a free range [start, end), labelled as a long paste is.
void collapse(input::EditBuffer& buffer, std::size_t start, std::size_t end) {
    const std::string text(buffer.text());
    start = boundary(text, start);
    end = boundary(text, end);
    for (const input::PasteBlock& b : buffer.blocks())
        if (start < b.start + b.length && b.start < end) return;
    const std::string region = text.substr(start, end - start);
    const std::size_t cursor = buffer.cursor();
    buffer.replace({start, end}, region, input::Cover{render::paste_label(region)});
    buffer.set_cursor(cursor);
}

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    const int width = fuzz.ConsumeIntegralInRange(10, 120);
    const std::string prompt = fuzz.PickValueInArray(kPrompts);
    input::EditBuffer buffer;
    for (int keys = fuzz.ConsumeIntegralInRange(0, 64); keys > 0; --keys)
        input::insert_at_cursor(buffer, fuzz.ConsumeRandomLengthString(6));
    for (int blocks = fuzz.ConsumeIntegralInRange(0, 3); blocks > 0; --blocks) {
        const std::size_t length = buffer.text().size();
        const std::size_t start = fuzz.ConsumeIntegralInRange<std::size_t>(0, length);
        collapse(buffer, start, fuzz.ConsumeIntegralInRange<std::size_t>(start, length));
    }
    buffer.set_cursor(fuzz.ConsumeIntegralInRange<std::size_t>(0, buffer.text().size()));

    const input::Display display = input::build_display(buffer);
    const render::Frame frame =
        render::layout_frame(prompt, display.text, display.cursor, width);
    check(frame.cursor_row < frame.rows.size());
    for (const std::string& row : frame.rows) check_row(row, static_cast<std::size_t>(width));
    return 0;
}
