// Decodes fuzz bytes, each with its own arrival gap, into key events: every
// byte is used by exactly one event or held at the end, in order, whether or
// not answers are awaited. The first two bytes also name a key and its
// modifiers, whose legacy bytes, kitty form and modifyOtherKeys form must
// give the same event.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "input/keys.h"
#include "render/render.h"
#include "tests/cpp/scripted_keys.h"

using input::KeyEvent;
using input::KeyKind;

namespace {

input::KeyEvent decode_alone(const std::string& bytes) {
    std::vector<input::ScriptedByte> script;
    for (const char c : bytes) script.push_back({0, static_cast<unsigned char>(c)});
    const input::DecodedScript decoded = input::decode_script(script);
    if (decoded.events.size() != 1 || !decoded.unread.empty()) std::abort();
    return decoded.events[0];
}

// Plain, Shift, Alt, Ctrl: where the legacy bytes of a key say the same.
void check_forms(unsigned char key, unsigned char which) {
    const bool letter = key >= 'a' && key <= 'z';
    const bool printable = key >= 0x20 && key < 0x7f;
    if (!printable && key != '\r' && key != 0x7f) return;
    std::string legacy;
    int mods = 1;
    switch (which % 4) {
        case 0: legacy = std::string(1, static_cast<char>(key)); break;
        case 1:
            if (!letter) return;
            legacy = std::string(1, static_cast<char>(key - 'a' + 'A'));
            mods = 2;
            break;
        case 2:
            // ESC "[" and ESC "O" start sequences, not Alt keys.
            if (key == '[' || key == 'O' || (key >= 'A' && key <= 'Z')) return;
            legacy = "\x1b" + std::string(1, static_cast<char>(key));
            mods = 3;
            break;
        default:
            if (!letter) return;
            legacy = std::string(1, static_cast<char>(key - 'a' + 1));
            mods = 5;
    }
    const KeyEvent want = decode_alone(legacy);
    const std::string code = std::to_string(key);
    const std::string mod = std::to_string(mods);
    for (const std::string& form :
         {"\x1b[" + code + ";" + mod + "u", "\x1b[27;" + mod + ";" + code + "~"}) {
        const KeyEvent got = decode_alone(form);
        if (got.kind != want.kind || got.text != want.text) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 2) check_forms(data[0], data[1]);
    FuzzedDataProvider fuzz(data, size);
    std::vector<input::ScriptedByte> script;
    std::string sent;
    while (fuzz.remaining_bytes() > 0) {
        // Mostly at once, sometimes around the decoder's waits.
        const int gap = fuzz.ConsumeBool() ? 0 : fuzz.ConsumeIntegralInRange(0, 1300);
        script.push_back({gap, fuzz.ConsumeIntegral<unsigned char>()});
        sent.push_back(static_cast<char>(script.back().byte));
    }
    // The waits differ while the terminal's answers are awaited; the rule does not.
    const input::DecodedScript decoded = input::decode_script(script, size >= 3 && (data[2] & 1));
    std::string used;
    for (std::size_t i = 0; i < decoded.events.size(); ++i) {
        const KeyEvent& event = decoded.events[i];
        const std::string& raw = decoded.raws[i];
        used += raw;
        switch (event.kind) {
            case KeyKind::Text:
                // The character's bytes, ESC and the character, or a reported key.
                if (event.text.empty()) std::abort();
                if (raw.rfind("\x1b[", 0) == 0 && raw.size() > 2) {
                    if (event.text.size() > 32) std::abort();
                    if (raw.back() != 'u' && raw.back() != '~') std::abort();
                } else {
                    if (event.text.size() > 4) std::abort();
                    if (raw != event.text && raw != "\x1b" + event.text) std::abort();
                }
                break;
            case KeyKind::Paste:
                if (raw != "\x1b[200~" + event.text + "\x1b[201~") std::abort();
                if (event.text.find("\x1b[201~") != std::string::npos) std::abort();
                // Checked piece by piece as it came, as a whole check finds it.
                if (event.well_formed != render::is_well_formed_utf8(event.text)) std::abort();
                break;
            case KeyKind::PasteSoFar:
                if (!raw.empty()) std::abort();
                break;
            case KeyKind::Unrecognised:
                // A sequence dropped whole may be long; it never holds text.
                if (!event.text.empty() || raw.empty()) std::abort();
                break;
            default:
                if (!event.text.empty() || raw.empty() || raw.size() > 130) std::abort();
        }
    }
    if (used + decoded.unread != sent) std::abort();
    return 0;
}
