// Repairing any bytes gives well-formed UTF-8, leaves well-formed text as it
// is, and keeps every ASCII byte in its order (only the other bytes can be
// replaced); the quick check of well-formed text agrees with the definition.
// Counting the repair's characters agrees with the repair, and cutting where
// the cut point says, the two sides repaired alone give the same text.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "render/render.h"

namespace {

// Well-formed by the definition: the shortest form of a scalar value.
bool well_formed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3
                           : lead >> 3 == 30 ? 4 : 0;
        if (length == 0 || i + length > s.size()) return false;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c >> 6 != 2) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < shortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string ascii_of(std::string_view s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string repaired = render::repair_utf8(bytes);
    check(well_formed(repaired));
    check(render::is_well_formed_utf8(bytes) == well_formed(bytes));
    if (well_formed(bytes)) check(repaired == bytes);
    check(ascii_of(repaired) == ascii_of(bytes));

    render::Utf8Extent counted;
    for (std::size_t pos = 0; pos < repaired.size(); ++counted.code_points) {
        const render::Utf8Char c = render::decode_utf8_at(repaired, pos);
        counted.highest = std::max<char32_t>(counted.highest, std::max<char32_t>(c.code_point, 0x7F));
        pos += c.byte_count;
    }
    const render::Utf8Extent extent = render::repaired_utf8_extent(bytes);
    check(extent.code_points == counted.code_points && extent.highest == counted.highest);

    const std::size_t read = bytes.size() / 2;
    const std::size_t cut = render::utf8_cut_point(bytes.substr(0, read));
    check(cut <= read && read - cut <= 3);
    check(render::repair_utf8(bytes.substr(0, cut)) + render::repair_utf8(bytes.substr(cut)) ==
          repaired);
    return 0;
}
