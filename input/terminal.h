// Terminal control: locale, raw mode, size, and waiting with the idle timeout.
#pragma once

#include <chrono>
#include <termios.h>

namespace input {

using Clock = std::chrono::steady_clock;

struct RawModeGuard {
    struct termios saved {};
    bool active = false;

    RawModeGuard() = default;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard();
};

struct TerminalSize {
    int width = 80;
    int height = 24;
};

void init_locale_once();
void enter_raw_mode(RawModeGuard& guard);
TerminalSize terminal_size();

// Milliseconds the next wait may last.
int poll_timeout_ms(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                    bool fetch_pending);
// Whether the idle timeout has run out.
bool idle_timeout_expired(int timeout_ms, Clock::time_point last_activity, Clock::time_point now,
                          bool fetch_pending);

// Result of one wait on standard input.
enum class WaitResult { Ready, Timeout, HangUp };
// Waits up to timeout_ms for a key; EINTR restarts the wait with the same limit.
WaitResult wait_for_input(int timeout_ms);
// Whether a key can be read right now (used to skip frames during bursts).
bool input_pending();

}  // namespace input
