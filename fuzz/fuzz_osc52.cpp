// The terminal's clipboard sequence carries exactly the text it was given,
// in base64 between its fixed opening and end; inside screen, the pieces
// never exceed screen's limit, never end screen's string early, and joined
// they are that sequence ended by BEL. The first byte says which.
#include <cstdint>
#include <string>
#include <string_view>

#include "clipboard/osc52.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view opening = "\x1b]52;c;";

// Decodes padded base64; false for anything else.
bool decode_base64(std::string_view encoded, std::string& out) {
    // A digit's place in this string is its six-bit value: 'A' is 0, 'a' is 26, '/' is 63.
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (encoded.size() % 4 != 0) return false;
    for (std::size_t at = 0; at < encoded.size(); at += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = encoded[at + k];
            const bool last_group = at + 4 == encoded.size();
            // Padding counts only in the last group, in its fourth place, or in its third when the
            // fourth is padding too. So "QQ==" passes, while "Q===" and "QQ=A" fall through to the
            // digit lookup, which refuses '='.
            if (c == '=' && last_group && k >= 2 && (k == 3 || encoded[at + 3] == '=')) {
                ++padding;
                group <<= 6;
                continue;
            }
            const std::size_t value = digits.find(c);
            if (value == std::string_view::npos || padding > 0) return false;
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Four digits fill 24 bits, and each padding sign takes one byte off the end. "TWE=" gives
        // 0x4D6100, of which the two bytes "Ma" are kept.
        const char bytes[] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                              static_cast<char>(group)};
        out.append(bytes, 3 - padding);
    }
    return true;
}

void check_carries(std::string_view sequence, std::string_view end, std::string_view text) {
    check(sequence.substr(0, opening.size()) == opening);
    // Must hold before the subtractions below, which would wrap round on a sequence shorter than
    // its opening and end together.
    check(sequence.size() >= opening.size() + end.size());
    check(sequence.substr(sequence.size() - end.size()) == end);
    std::string decoded;
    check(decode_base64(sequence.substr(opening.size(),
                                        sequence.size() - opening.size() - end.size()),
                        decoded));
    check(decoded == text);
}

std::string joined_pieces(std::string_view wrapped) {
    std::string joined;
    while (!wrapped.empty()) {
        check(wrapped.substr(0, 2) == "\x1bP");
        const std::size_t end = wrapped.find("\x1b\\");
        // The limit is held against the whole piece, its two opening and two closing bytes
        // included.
        check(end != std::string_view::npos && end + 2 <= clipboard::screen_string_limit);
        joined += wrapped.substr(2, end - 2);
        wrapped.remove_prefix(end + 2);
    }
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is the flag, so a single byte of input tests the empty text.
    if (size == 0) return 0;
    const bool inside_screen = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string sequence = clipboard::osc52_sequence(text, inside_screen);
    check(clipboard::base64_encode(text).size() == clipboard::base64_size(text.size()));
    if (inside_screen) {
        check_carries(joined_pieces(sequence), "\a", text);
    } else {
        check_carries(sequence, "\x1b\\", text);
    }
    return 0;
}
