// Layout throughput: the prompt pass and the text pass of one frame, with the
// cursor at the end, as the editor runs them on every key, over plain prose,
// CJK, emoji-heavy and colour-heavy texts of 1 KB to 1 MB at width 80; and
// the display string built from an edit buffer with paste blocks, which
// precedes the layout on every key.
#include "input/buffer.h"
#include "render/render.h"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

using namespace render;

namespace {

// Deterministic pseudo-random picks, so every run lays out the same text.
class Picker {
public:
    std::size_t below(std::size_t n) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state_ >> 33) % n;
    }

private:
    std::uint64_t state_ = 42;
};

using Piece = std::string (*)(Picker&);

std::string ascii_word(Picker& pick) {
    std::string word(1 + pick.below(9), 'a');
    for (char& c : word) c = static_cast<char>('a' + pick.below(26));
    return word;
}

std::string prose_piece(Picker& pick) {
    std::string piece = ascii_word(pick);
    piece += pick.below(40) == 0 ? ".\n" : (pick.below(12) == 0 ? ", " : " ");
    return piece;
}

std::string cjk_piece(Picker& pick) {
    // Ideographs U+4E00.. as three-byte UTF-8, with an occasional full stop.
    std::string piece;
    for (std::size_t i = 0, n = 2 + pick.below(8); i < n; ++i) {
        const char32_t cp = 0x4E00 + static_cast<char32_t>(pick.below(0x5000));
        piece += static_cast<char>(0xE0 | (cp >> 12));
        piece += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        piece += static_cast<char>(0x80 | (cp & 0x3F));
    }
    piece += pick.below(6) == 0 ? "\xE3\x80\x82" : "";
    return piece;
}

std::string emoji_piece(Picker& pick) {
    static const char* const emoji[] = {
        "\xF0\x9F\x98\x80",                                  // grinning face
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",                  // thumbs up, skin tone
        "\xE2\x9D\xA4\xEF\xB8\x8F",                          // heart, variation selector
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",                  // flag
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // family
    };
    std::string piece = ascii_word(pick) + " ";
    for (std::size_t i = 0, n = 1 + pick.below(3); i < n; ++i) piece += emoji[pick.below(5)];
    return piece + " ";
}

std::string colour_piece(Picker& pick) {
    static const char* const colours[] = {"\x1b[1;31m", "\x1b[2m", "\x1b[38;5;208m",
                                          "\x1b[1;32m", "\x1b[94m"};
    return colours[pick.below(5)] + ascii_word(pick) + "\x1b[0m ";
}

std::string make_text(Piece piece, std::size_t size) {
    Picker pick;
    std::string text;
    while (text.size() < size) text += piece(pick);
    text.resize(size);
    return text;
}

void lay_out_frame(benchmark::State& state, Piece piece) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string prompt = "\x1b[1;36m> \x1b[0m";
    const std::string text = make_text(piece, static_cast<std::size_t>(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        const Frame frame = layout_frame(prompt, text, text.size(), 80);
        benchmark::DoNotOptimize(frame.rows.data());
        rows = frame.rows.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["rows"] = static_cast<double>(rows);
}

// A block over every 4 KB of the text, labelled as a long paste is.
void build_display_of(benchmark::State& state, Piece piece) {
    const std::string text = make_text(piece, static_cast<std::size_t>(state.range(0)));
    input::EditBuffer buffer(text, text.size());
    for (std::size_t at = 0; at + 200 <= text.size(); at += 4096) {
        const std::string pasted = text.substr(at, 200);
        buffer.replace({at, at + 200}, pasted, input::Cover{paste_label(pasted)});
    }
    for (auto _ : state) {
        const input::Display display = input::build_display(buffer);
        benchmark::DoNotOptimize(display.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.text().size()));
}

void BM_LayoutProse(benchmark::State& state) { lay_out_frame(state, prose_piece); }
void BM_LayoutCjk(benchmark::State& state) { lay_out_frame(state, cjk_piece); }
void BM_LayoutEmoji(benchmark::State& state) { lay_out_frame(state, emoji_piece); }
void BM_LayoutColour(benchmark::State& state) { lay_out_frame(state, colour_piece); }
void BM_DisplayProse(benchmark::State& state) { build_display_of(state, prose_piece); }
void BM_DisplayColour(benchmark::State& state) { build_display_of(state, colour_piece); }

}  // namespace

#define KIRV_LAYOUT_SIZES Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_LayoutProse)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutCjk)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutEmoji)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutColour)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_DisplayProse)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_DisplayColour)->KIRV_LAYOUT_SIZES;

BENCHMARK_MAIN();
