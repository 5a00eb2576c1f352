// Decodes fuzz bytes, each with its own arrival gap, into key events: every
// byte is used by exactly one event or held at the end, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "input/keys.h"
#include "tests/cpp/scripted_keys.h"

using input::KeyEvent;
using input::KeyKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    std::vector<input::ScriptedByte> script;
    std::string sent;
    while (fuzz.remaining_bytes() > 0) {
        // Mostly at once, sometimes around the decoder's waits.
        const int gap = fuzz.ConsumeBool() ? 0 : fuzz.ConsumeIntegralInRange(0, 1300);
        script.push_back({gap, fuzz.ConsumeIntegral<unsigned char>()});
        sent.push_back(static_cast<char>(script.back().byte));
    }
    const input::DecodedScript decoded = input::decode_script(script);
    std::string used;
    for (std::size_t i = 0; i < decoded.events.size(); ++i) {
        const KeyEvent& event = decoded.events[i];
        const std::string& raw = decoded.raws[i];
        used += raw;
        switch (event.kind) {
            case KeyKind::Text:
                // The character's bytes, or ESC and the one byte after it.
                if (event.text.empty() || event.text.size() > 4) std::abort();
                if (raw != event.text && raw != "\x1b" + event.text) std::abort();
                break;
            case KeyKind::Paste:
                if (raw != "\x1b[200~" + event.text + "\x1b[201~") std::abort();
                if (event.text.find("\x1b[201~") != std::string::npos) std::abort();
                break;
            case KeyKind::PasteSoFar:
                if (!raw.empty()) std::abort();
                break;
            default:
                if (!event.text.empty() || raw.empty() || raw.size() > 26) std::abort();
        }
    }
    if (used + decoded.unread != sent) std::abort();
    return 0;
}
