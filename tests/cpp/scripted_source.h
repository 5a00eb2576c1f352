// A byte source that plays a script of bytes, each arriving a given number
// of milliseconds after the byte before it; time passes only in wait_byte.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "input/keys.h"

namespace input {

struct ScriptedByte {
    int gap_ms;
    unsigned char byte;
};

class ScriptedSource final : public ByteSource {
public:
    explicit ScriptedSource(std::vector<ScriptedByte> script) : script_(std::move(script)) {}

    unsigned char read_byte() override {
        if (done()) throw std::runtime_error("read: end of input");
        return script_[next_++].byte;
    }

    void unread_byte() override { --next_; }

    bool wait_byte(int timeout_ms) override {
        if (done()) return false;
        int& gap = script_[next_].gap_ms;
        if (gap <= timeout_ms) {
            gap = 0;
            return true;
        }
        gap -= timeout_ms;
        return false;
    }

    bool done() const { return next_ == script_.size(); }
    std::size_t consumed() const { return next_; }

private:
    std::vector<ScriptedByte> script_;
    std::size_t next_ = 0;
};

}  // namespace input
