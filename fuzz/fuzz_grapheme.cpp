// Cluster boundaries always move forward inside the text, widths stay within
// what a terminal cell count can be, and decoding never reads past the end.
#include "render/render.h"
#include "fuzz/fuzz_support.h"

#include <clocale>
#include <cstdlib>
#include <string_view>

using namespace render;

namespace {

void check_decode(std::string_view text, std::size_t pos) {
    const Utf8Char c = decode_utf8_at(text, pos);
    if (c.valid) {
        check(c.byte_count >= 1 && c.byte_count <= 4 && c.byte_count <= text.size() - pos);
        check(c.code_point <= 0x1FFFFF);
    } else {
        check(c.byte_count == 1 && c.code_point == 0);
    }
    check(!is_grapheme_extend(c.code_point) || c.code_point >= 0x0300);
}

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t pos = 0; pos <= size + 2; ++pos) {
        check_decode(text, pos);
        const std::size_t next = next_grapheme(text, pos);
        if (pos < size)
            check(next > pos && next <= size);
        else
            check(next == size);
    }
    // Walking cluster by cluster covers the text exactly once.
    std::size_t walked = 0;
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t next = next_grapheme(text, pos);
        const int width = grapheme_width(text, pos, next);
        check(width >= 0 && width <= 2);
        walked += next - pos;
        pos = next;
    }
    check(walked == size);
    return 0;
}
