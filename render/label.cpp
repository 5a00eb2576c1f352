// The one-line label that stands for a long paste: its first and last bytes,
// made safe for one row, and an estimate of its length in words.
#include "render/render.h"
#include "render/utf8.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace render {

namespace {

// The label is built in one pass: paste_label cuts two byte ranges from the text and runs each
// through sanitize_snippet before its own colour sequences go around them, so those sequences are
// not filtered. The word count comes from the full size, not from the excerpts.
constexpr std::size_t kHeadBytes = 24;
constexpr std::size_t kTailBytes = 36;
constexpr double kBytesPerWord = 5.1;

constexpr std::string_view kBracketColour = "\x1b[1;32m";
constexpr std::string_view kExcerptColour = "\x1b[2m";
constexpr std::string_view kCountColour = "\x1b[1;33m";

std::string word_estimate(std::size_t size) {
    // Rounds to the nearest word: 1000 bytes give 196, and 2 bytes or fewer give 0.
    const long long words = std::llround(static_cast<double>(size) / kBytesPerWord);
    return std::to_string(static_cast<unsigned long>(words));
}

}  // namespace

std::string sanitize_snippet(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // One space per byte keeps the label on one line; a CR LF pair gives two.
        if (b == '\t' || b == '\n' || b == '\r') {
            out.push_back(' ');
        } else if (detail::is_control_byte(b)) {
            out.push_back(detail::control_mark);
        } else if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            const Utf8Char c = decode_utf8_at(bytes, i);
            if (c.valid) {
                // An encoded control is valid UTF-8, so it needs its own test; all its bytes
                // become one mark.
                if (detail::is_control(c)) {
                    out.push_back(detail::control_mark);
                } else {
                    out.append(bytes.data() + i, c.byte_count);
                }
                i += c.byte_count;
                continue;
            }
            // Only this byte is passed over, so a three-byte character cut after two bytes gives
            // two marks.
            out.push_back(detail::control_mark);
        }
        ++i;
    }
    return out;
}

std::string paste_label(std::string_view text) {
    const std::string head = sanitize_snippet(text.substr(0, kHeadBytes));
    // The min keeps the subtraction from wrapping on short texts. Below 60 bytes the excerpts
    // overlap: of 30 bytes, the head takes the first 24 and the tail all 30.
    const std::string tail =
        sanitize_snippet(text.substr(text.size() - std::min(text.size(), kTailBytes)));
    std::string label;
    label.reserve(128);
    label.append(kBracketColour).append("[").append(colour_reset);
    label.append(kExcerptColour).append(head).append(colour_reset).append(colour_reset);
    label.append(" ...... ");
    label.append(kExcerptColour).append(tail).append(colour_reset).append(colour_reset);
    label.append(": ");
    label.append(kCountColour).append(word_estimate(text.size())).append(colour_reset);
    label.append(" words");
    label.append(kBracketColour).append("]").append(colour_reset);
    return label;
}

}  // namespace render
