// A paste label carries no escape byte but its own colour sequences and no
// control byte at all, whatever the paste holds; a sanitized snippet is made
// of printable bytes and whole sequences that encode no control, so
// sanitizing it again changes nothing.
#include "render/render.h"
#include "fuzz/fuzz_support.h"

#include <clocale>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace render;

namespace {

void erase_all(std::string& s, std::string_view piece) {
    for (std::size_t at; (at = s.find(piece)) != std::string::npos;) s.erase(at, piece.size());
}

void check_label(std::string_view text) {
    std::string label = paste_label(text);
    check(label.rfind("\x1b[1;32m[\x1b[0m\x1b[2m", 0) == 0);
    check(label.size() >= 5 && label.compare(label.size() - 5, 5, "]\x1b[0m") == 0);
    for (std::string_view piece : {"\x1b[1;32m", "\x1b[1;33m", "\x1b[2m", "\x1b[0m"})
        erase_all(label, piece);
    for (unsigned char b : label) check(b >= 0x20 && b != 0x7F);
}

void check_snippet(std::string_view bytes) {
    const std::string clean = sanitize_snippet(bytes);
    for (std::size_t pos = 0; pos < clean.size();) {
        const Utf8Char c = decode_utf8_at(clean, pos);
        // Multi-byte sequences are copied unless they encode a control.
        check(c.valid && (c.byte_count > 1 ? c.code_point >= 0xA0
                                           : c.code_point >= 0x20 && c.code_point != 0x7F));
        pos += c.byte_count;
    }
    check(sanitize_snippet(clean) == clean);
}

}  // namespace

KIRV_FUZZ_UTF8_LOCALE

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_label(text);
    check_snippet(text);
    return 0;
}
