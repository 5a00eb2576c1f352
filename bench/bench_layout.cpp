// Layout throughput: the prompt pass and the text pass of one frame, with the
// cursor at the end, as the editor runs them on every key, over plain prose,
// CJK, emoji-heavy and colour-heavy texts of 1 KB to 1 MB at width 80; and
// the display string built from an edit buffer with paste blocks, which
// precedes the layout on every key.
#include "input/buffer.h"
#include "render/incremental.h"
#include "render/render.h"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <iterator>
#include <utility>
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

// A word of prose as people write it: some with letters beyond ASCII.
std::string mixed_piece(Picker& pick) {
    static const char* const words[] = {
        "lorem", "ipsum", "d\xC3\xB6lor", "sit", "amet", "\xE6\x97\xA5\xE6\x9C\xAC",
        "consectetur", "adipiscing", "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "ut"};
    return std::string(words[pick.below(std::size(words))]) + " ";
}

// One record of minified JSON: no space and no line feed anywhere.
std::string json_piece(Picker& pick) {
    return "{\"" + ascii_word(pick) + "\":" + std::to_string(pick.below(100000)) + ",\"" +
           ascii_word(pick) + "\":\"" + ascii_word(pick) + "\"},";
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

// A key typed and taken back at a byte of the text, as the kept layout lays
// it out: the change and the frame after it.
void kept_key_at(benchmark::State& state, std::string text, std::size_t at) {
    IncrementalLayout layout("> ");
    layout.reset({text, {}});
    benchmark::DoNotOptimize(layout.frame({text, {}}, at, 80, 24).rows.data());
    // The string's own moves are not the layout's: untimed.
    for (auto _ : state) {
        state.PauseTiming();
        text.insert(at, 1, 'x');
        state.ResumeTiming();
        layout.update({text, {}}, {at, 0, 1});
        benchmark::DoNotOptimize(layout.frame({text, {}}, at + 1, 80, 24).rows.data());
        state.PauseTiming();
        text.erase(at, 1);
        state.ResumeTiming();
        layout.update({text, {}}, {at, 1, 0});
        benchmark::DoNotOptimize(layout.frame({text, {}}, at, 80, 24).rows.data());
    }
}

// At a fraction of one long line of prose (or another piece).
void kept_key_in_line(benchmark::State& state, std::size_t eighths, Piece piece = prose_piece) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string text = make_text(piece, static_cast<std::size_t>(state.range(0)));
    for (char& c : text) c = c == '\n' ? ' ' : c;
    const std::size_t at = text.size() / 8 * eighths;
    kept_key_at(state, std::move(text), at);
}

// At the end of prose in lines of words: the common case.
void BM_KeptKeyAtTextEnd(benchmark::State& state) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::string text = make_text(prose_piece, static_cast<std::size_t>(state.range(0)));
    const std::size_t at = text.size();
    kept_key_at(state, std::move(text), at);
}

// Prose in lines of words (range 1: 1), all on one line (range 1: 0), one
// line of minified JSON (range 1: 2), or one line of words with letters
// beyond ASCII (range 1: 3).
std::string kept_text(const benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    if (state.range(1) == 2) return make_text(json_piece, size);
    if (state.range(1) == 3) return make_text(mixed_piece, size);
    std::string text = make_text(prose_piece, size);
    if (state.range(1) == 0)
        for (char& c : text) c = c == '\n' ? ' ' : c;
    return text;
}

// The first frame of a text with the cursor at its end.
void BM_KeptFirstFrame(benchmark::State& state) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string text = kept_text(state);
    for (auto _ : state) {
        IncrementalLayout layout("> ");
        benchmark::DoNotOptimize(layout.frame({text, {}}, text.size(), 80, 24).rows.data());
    }
}

// A frame at a new width, the cursor at the end.
void BM_KeptResize(benchmark::State& state) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string text = kept_text(state);
    IncrementalLayout layout("> ");
    int width = 80;
    for (auto _ : state) {
        width = width == 80 ? 81 : 80;
        benchmark::DoNotOptimize(layout.frame({text, {}}, text.size(), width, 24).rows.data());
    }
}

// The frame after a block over the whole text opens: its label goes.
void BM_KeptOpenBlock(benchmark::State& state) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string text = kept_text(state);
    const std::string label = paste_label(text);
    for (auto _ : state) {
        state.PauseTiming();
        IncrementalLayout layout("> ");
        layout.frame({text, {{0, text.size(), label}}}, text.size(), 80, 24);
        state.ResumeTiming();
        layout.update({text, {}}, {0, text.size(), text.size()});
        benchmark::DoNotOptimize(layout.frame({text, {}}, text.size(), 80, 24).rows.data());
    }
}

void BM_KeptKeyAtLineStart(benchmark::State& state) { kept_key_in_line(state, 0); }
void BM_KeptKeyInLineMiddle(benchmark::State& state) { kept_key_in_line(state, 4); }
void BM_KeptKeyAtLineEnd(benchmark::State& state) { kept_key_in_line(state, 8); }
void BM_KeptKeyAtJsonStart(benchmark::State& state) { kept_key_in_line(state, 0, json_piece); }
void BM_KeptKeyInJsonMiddle(benchmark::State& state) { kept_key_in_line(state, 4, json_piece); }
void BM_KeptKeyAtJsonEnd(benchmark::State& state) { kept_key_in_line(state, 8, json_piece); }
void BM_LayoutProse(benchmark::State& state) { lay_out_frame(state, prose_piece); }
void BM_LayoutCjk(benchmark::State& state) { lay_out_frame(state, cjk_piece); }
void BM_LayoutEmoji(benchmark::State& state) { lay_out_frame(state, emoji_piece); }
void BM_LayoutColour(benchmark::State& state) { lay_out_frame(state, colour_piece); }
void BM_DisplayProse(benchmark::State& state) { build_display_of(state, prose_piece); }
void BM_DisplayColour(benchmark::State& state) { build_display_of(state, colour_piece); }

}  // namespace

#define KIRV_LAYOUT_SIZES Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)
#define KIRV_LINE_SIZES Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond)
#define KIRV_KEPT_TEXTS \
    Args({10 << 20, 1})->Args({8 << 20, 0})->Args({8 << 20, 2})->Args({8 << 20, 3})->Unit( \
        benchmark::kMillisecond)
BENCHMARK(BM_KeptFirstFrame)->KIRV_KEPT_TEXTS;
BENCHMARK(BM_KeptResize)->KIRV_KEPT_TEXTS;
BENCHMARK(BM_KeptOpenBlock)->KIRV_KEPT_TEXTS;
BENCHMARK(BM_KeptKeyAtTextEnd)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptKeyAtLineStart)->KIRV_LINE_SIZES;
BENCHMARK(BM_KeptKeyInLineMiddle)->KIRV_LINE_SIZES;
BENCHMARK(BM_KeptKeyAtLineEnd)->KIRV_LINE_SIZES;
BENCHMARK(BM_KeptKeyAtJsonStart)->KIRV_LINE_SIZES;
BENCHMARK(BM_KeptKeyInJsonMiddle)->KIRV_LINE_SIZES;
BENCHMARK(BM_KeptKeyAtJsonEnd)->KIRV_LINE_SIZES;
BENCHMARK(BM_LayoutProse)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutCjk)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutEmoji)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_LayoutColour)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_DisplayProse)->KIRV_LAYOUT_SIZES;
BENCHMARK(BM_DisplayColour)->KIRV_LAYOUT_SIZES;

BENCHMARK_MAIN();
