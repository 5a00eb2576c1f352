// Layout of any prompt and text: no crash, the cursor lies on a row, no row
// is wider than the terminal, and no control byte reaches a row outside a
// well-formed control sequence.
#include "render/render.h"
#include "fuzz/fuzz_support.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace render;

namespace {

// The row without its control sequences: "\e[", bytes 0x20-0x3F, a final
// byte 0x40-0x7E (or the end of the row).
std::string strip_control_sequences(std::string_view row) {
    std::string out;
    std::size_t i = 0;
    while (i < row.size()) {
        if (row[i] == 0x1B && i + 1 < row.size() && row[i + 1] == '[') {
            i += 2;
            while (i < row.size() && row[i] >= 0x20 && row[i] <= 0x3F) ++i;
            if (i < row.size() && row[i] >= 0x40 && row[i] <= 0x7E) ++i;
            continue;
        }
        out.push_back(row[i++]);
    }
    return out;
}

std::size_t cells(std::string_view visible) {
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < visible.size();) {
        const std::size_t next = next_grapheme(visible, pos);
        total += static_cast<std::size_t>(grapheme_width(visible, pos, next));
        pos = next;
    }
    return total;
}

}  // namespace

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
    for (const std::string& row : frame.rows) {
        const std::string visible = strip_control_sequences(row);
        for (unsigned char b : visible) check(b >= 0x20);
        check(cells(visible) <= limit);
    }
    return 0;
}
