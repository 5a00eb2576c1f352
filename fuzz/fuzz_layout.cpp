// Layout of any prompt and text: no crash, the cursor lies on a row, no row
// is wider than the terminal, no control byte reaches a row outside a
// well-formed control sequence, and no encoded control reaches one at all.
#include "render/render.h"
#include "fuzz/fuzz_rows.h"
#include "fuzz/fuzz_support.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace render;

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int width = 10 + data[0] % 100;
    const std::size_t rest = size - 4;
    const std::size_t cursor = (data[1] | (data[2] << 8)) % (rest + 2);
    const std::size_t prompt_size = data[3] % (rest + 1);
    const std::string_view all(reinterpret_cast<const char*>(data) + 4, rest);
    const std::string_view prompt = all.substr(0, prompt_size);
    const std::string_view text = all.substr(prompt_size);

    const Frame frame = layout_frame(prompt, text, cursor, width);

    const auto limit = static_cast<std::size_t>(width);
    check(!frame.rows.empty());
    check(frame.cursor_row < frame.rows.size());
    check(frame.cursor_col >= 1 && frame.cursor_col <= limit + 1);
    // A prompt that ends in a cut-off sequence may be completed by the
    // text's first bytes; the editor's text is valid UTF-8, so it never is.
    const bool whole_prompt = repair_utf8(prompt) == prompt;
    for (const std::string& row : frame.rows) {
        const std::string visible = strip_control_sequences(row);
        for (unsigned char b : visible) check(b >= 0x20);
        check(cells(visible) <= limit);
        if (whole_prompt)
            for_each_character(row, [](const Utf8Char& c) { check(!is_encoded_control(c)); });
    }
    return 0;
}
