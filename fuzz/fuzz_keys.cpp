// Decodes fuzz bytes, each with its own arrival gap, into key events.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "input/keys.h"
#include "tests/cpp/scripted_source.h"

using input::KeyEvent;
using input::KeyKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    std::vector<input::ScriptedByte> script;
    while (fuzz.remaining_bytes() > 0) {
        // Mostly at once, sometimes around the decoder's waits.
        const int gap = fuzz.ConsumeBool() ? 0 : fuzz.ConsumeIntegralInRange(0, 130);
        script.push_back({gap, fuzz.ConsumeIntegral<unsigned char>()});
    }
    input::ScriptedSource source(script);
    while (!source.done()) {
        const std::size_t before = source.consumed();
        const KeyEvent event = input::read_key(source);
        const std::size_t used = source.consumed() - before;
        if (used == 0 || used > 26) std::abort();
        if (event.kind == KeyKind::Text) {
            // The character's bytes, or ESC and the one byte after it.
            if (event.text.empty() || event.text.size() > 4) std::abort();
            if (used != event.text.size() && !(used == 2 && event.text.size() == 1)) std::abort();
        } else if (!event.text.empty()) {
            std::abort();
        }
    }
    return 0;
}
