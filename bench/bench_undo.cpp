// Undo and redo of one step, as the editor runs them on Ctrl+_ and Ctrl+Y:
// a typed word at the end of a text of 10 KB and of 10 MB (the history's
// own cost must not grow with the text), the same word in the middle of
// the 10 MB text (where the text's own bytes move), and a paste of 10 MB.
#include "input/buffer.h"
#include "input/undo.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using input::EditBuffer;
using input::EditKind;
using input::UndoHistory;

std::string prose(std::size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += "lorem ipsum dolor sit amet, ";
    text.resize(size);
    return text;
}

// Undoes and redoes one step in turn. The step is made by `edit` on a
// buffer of `size` bytes with its cursor at `at` (a fraction of the text).
template <typename Edit>
void undo_redo(benchmark::State& state, std::size_t size, double at, Edit edit) {
    UndoHistory history;
    EditBuffer buffer(prose(size), static_cast<std::size_t>(static_cast<double>(size) * at));
    buffer.record_into(&history);
    history.begin(EditKind::Other, buffer.cursor(), input::UndoClock::now());
    edit(buffer);
    history.end(buffer.cursor());
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer.undo());
        benchmark::DoNotOptimize(buffer.redo());
    }
    state.counters["text_MB"] = static_cast<double>(buffer.text().size()) / 1e6;
}

void typed_word(EditBuffer& buffer) { input::insert_at_cursor(buffer, "word "); }

void BM_UndoTypedWord_AtEnd(benchmark::State& state) {
    undo_redo(state, static_cast<std::size_t>(state.range(0)), 1.0, typed_word);
}
BENCHMARK(BM_UndoTypedWord_AtEnd)->Arg(10'000)->Arg(10'000'000);

void BM_UndoTypedWord_InTheMiddle(benchmark::State& state) {
    undo_redo(state, static_cast<std::size_t>(state.range(0)), 0.5, typed_word);
}
BENCHMARK(BM_UndoTypedWord_InTheMiddle)->Arg(10'000'000);

void BM_UndoPaste(benchmark::State& state) {
    const std::string clip = prose(static_cast<std::size_t>(state.range(0)));
    undo_redo(state, 10'000, 1.0, [&](EditBuffer& buffer) {
        input::paste_over(buffer, {buffer.cursor(), buffer.cursor()}, clip);
    });
}
BENCHMARK(BM_UndoPaste)->Arg(10'000'000);

}  // namespace

BENCHMARK_MAIN();
