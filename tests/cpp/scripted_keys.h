// Plays a script of bytes into a KeyDecoder as the editor loop does: each
// byte arrives a given number of milliseconds after the one before it, what
// has arrived is read in pieces no larger than the decoder allows, and the
// clock moves on to the next arrival or the decoder's deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "input/keys.h"

namespace input {

struct ScriptedByte {
    int gap_ms;
    unsigned char byte;
};

struct DecodedScript {
    std::vector<KeyEvent> events;
    std::vector<std::string> raws;  // the bytes of each event
    std::string unread;             // what the decoder holds at the end
};

// `expecting_replies`: as while the terminal's answers to a question are awaited.
inline DecodedScript decode_script(const std::vector<ScriptedByte>& script,
                                   bool expecting_replies = false) {
    const auto at = [](long long ms) { return Clock::time_point(std::chrono::milliseconds(ms)); };
    std::vector<long long> arrival;
    long long t = 0;
    for (const ScriptedByte& b : script) arrival.push_back(t += b.gap_ms);
    KeyDecoder decoder;
    decoder.expect_replies(expecting_replies);
    DecodedScript out;
    long long now = 0;
    std::size_t next = 0;
    for (;;) {
        while (next < script.size() && arrival[next] <= now) {
            std::string piece;
            while (next < script.size() && arrival[next] <= now &&
                   piece.size() < decoder.read_limit()) {
                piece.push_back(static_cast<char>(script[next++].byte));
            }
            decoder.push(piece, at(now));
            while (auto e = decoder.next(at(now))) {
                out.events.push_back(*e);
                out.raws.push_back(decoder.raw(*e));
            }
        }
        while (auto e = decoder.next(at(now))) {
            out.events.push_back(*e);
            out.raws.push_back(decoder.raw(*e));
        }
        long long when = next < script.size() ? arrival[next] : -1;
        if (const auto due = decoder.deadline()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due->time_since_epoch());
            if (when < 0 || ms.count() < when) when = ms.count();
        }
        if (when < 0) break;
        now = std::max(now, when);
    }
    out.unread = decoder.take_unread();
    return out;
}

}  // namespace input
