// A terminal played from a script: bytes arrive at given times on a clock
// that only the script moves, actions run at given times (a clipboard result,
// a hang-up, a signal, a resize), and every write is kept and fed to a screen model.
#pragma once

#include <functional>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input/terminal.h"
#include "tests/cpp/screen_model.h"

namespace input {

class ScriptedTerminal final : public Terminal {
public:
    ScriptedTerminal(int width, int height) : size_{width, height}, screen_(width, height) {}
    // The screen may be wider than the size the terminal reports.
    ScriptedTerminal(TerminalSize reported, int screen_width, int screen_height)
        : size_(reported), screen_(screen_width, screen_height) {}

    // Bytes that arrive at `at_ms`, each byte readable from then on.
    void send(int at_ms, std::string_view bytes) {
        for (char c : bytes) arrivals_.push_back({at_ms, static_cast<unsigned char>(c)});
    }
    void at(int at_ms, std::function<void()> action) {
        actions_.emplace(at_ms, std::move(action));
    }
    void hang_up(int at_ms) {
        at(at_ms, [this] { hung_up_ = true; });
    }
    // From `at_ms` on writes find the terminal hung up, before any wait does.
    void fail_writes(int at_ms) {
        at(at_ms, [this] { writes_fail_ = true; });
    }
    // Signals that come in at `at_ms`.
    void signal(int at_ms, SignalEvents events) {
        at(at_ms, [this, events] { post(events); });
    }
    // A signal or a wake coming in now.
    void post(SignalEvents events) {
        pending_.resized |= events.resized;
        pending_.stop |= events.stop;
        pending_.continued |= events.continued;
        pending_.host |= events.host;
        pending_.woken |= events.woken;
    }
    // The window changes its size at `at_ms`, and says so with a signal.
    void resize(int at_ms, TerminalSize size) {
        at(at_ms, [this, size] { size_ = size; });
        signal(at_ms, {true, false, false, false});
    }
    // The erase character the terminal is set up with is ^H.
    void erase_ctrl_h() { erase_ctrl_h_ = true; }
    bool erase_is_ctrl_h() override { return erase_ctrl_h_; }
    // Each read takes `read_ms` on the script's clock, and the terminal's
    // queue shows at most `queue` bytes, as a real one does: input that
    // comes faster than it is read is a flood that never runs dry.
    void slow_reads(int read_ms, std::size_t queue) {
        read_ms_ = read_ms;
        queue_ = queue;
    }
    // Output written before the prompt starts (a host's earlier lines).
    void preface(std::string_view bytes) { screen_.feed(bytes); }

    void enter_raw_mode() override {
        raw_ = true;
        ++raw_entries_;
    }
    void restore() override { raw_ = false; }
    void leave() override { leaving_ = true; }
    TerminalSize size() override { return size_; }

    WaitResult wait(std::optional<Clock::time_point> until) override {
        const long long start = now_ms_;
        long long deadline = -1;
        if (until) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until->time_since_epoch());
            deadline = std::max(now_ms_, static_cast<long long>(ms.count()));
        }
        advance_to(now_ms_);  // what is due now happens before the wait looks
        for (;;) {
            if (hung_up_) return counted(WaitResult::HangUp, start);
            if (has_events()) return counted(WaitResult::Event, start);
            if (byte_arrived() || !kept_.empty()) return counted(WaitResult::Ready, start);
            const long long next = next_event_ms();
            if (next < 0 && deadline < 0) throw std::logic_error("script ran out");
            if (next < 0 || (deadline >= 0 && next > deadline)) {
                advance_to(deadline);
                return counted(WaitResult::Timeout, start);
            }
            advance_to(next);
        }
    }

    SignalEvents take_events() override { return std::exchange(pending_, SignalEvents{}); }
    // Stopped and continued at once: only the attributes' round trip shows.
    void suspend() override {
        if (!raw_) throw std::logic_error("suspended outside raw mode");
        ++suspends_;
    }
    void resume() override { ++resumes_; }
    // As a job that can stop: the stop comes back as a signal.
    void stop_job() override { pending_.stop = true; }

    Clock::time_point now() override { return Clock::time_point(std::chrono::milliseconds(now_ms_)); }

    std::size_t available() override {
        std::size_t n = kept_.size();
        for (std::size_t i = next_byte_; i < arrivals_.size() && arrivals_[i].at_ms <= now_ms_; ++i) ++n;
        return std::min(n, queue_);
    }
    std::string read(std::size_t limit) override {
        if (!kept_.empty()) {
            std::string bytes = kept_.substr(0, limit);
            kept_.erase(0, bytes.size());
            return bytes;
        }
        while (!byte_arrived()) {
            if (hung_up_) throw TerminalHungUp();
            const long long next = next_event_ms();
            if (next < 0) throw std::logic_error("read with nothing left to read");
            advance_to(next);
        }
        std::string bytes;
        while (bytes.size() < limit && byte_arrived()) bytes.push_back(static_cast<char>(arrivals_[next_byte_++].byte));
        reads_.push_back(bytes.size());
        advance_to(now_ms_ + read_ms_);
        return bytes;
    }
    void keep_unread(std::string bytes) override { kept_.insert(0, bytes); }
    // The terminal's queue is flushed: what has arrived is gone.
    void discard_input() override {
        kept_.clear();
        while (byte_arrived()) ++next_byte_;
        ++discards_;
    }

    // A hung-up terminal takes nothing: a write fails, or on the way out
    // is given up.
    void write_frame(std::string_view bytes) override {
        if (hung_up_ || writes_fail_) {
            if (leaving_) return;
            throw TerminalHungUp();
        }
        writes_.emplace_back(bytes);
        screen_.feed(bytes);
    }

    long long now_ms() const { return now_ms_; }
    bool raw() const { return raw_; }
    int raw_entries() const { return raw_entries_; }
    int suspends() const { return suspends_; }
    int resumes() const { return resumes_; }
    const std::vector<std::string>& writes() const { return writes_; }
    const ScreenModel& screen() const { return screen_; }
    std::size_t unread() const { return arrivals_.size() - next_byte_; }
    // Bytes a prompt read and left for the next one.
    const std::string& kept() const { return kept_; }
    int discards() const { return discards_; }
    // The size of each read from the terminal's queue.
    const std::vector<std::size_t>& reads() const { return reads_; }

private:
    bool erase_ctrl_h_ = false;
    struct Arrival {
        long long at_ms;
        unsigned char byte;
    };

    bool has_events() const {
        return pending_.resized || pending_.stop || pending_.continued || pending_.host ||
               pending_.woken;
    }

    bool byte_arrived() const {
        return next_byte_ < arrivals_.size() && arrivals_[next_byte_].at_ms <= now_ms_;
    }

    // The time of the next byte or action still to come, or -1.
    long long next_event_ms() const {
        long long next = -1;
        if (next_byte_ < arrivals_.size()) next = arrivals_[next_byte_].at_ms;
        if (!actions_.empty() && (next < 0 || actions_.begin()->first < next)) {
            next = actions_.begin()->first;
        }
        return next;
    }

    void advance_to(long long t) {
        while (!actions_.empty() && actions_.begin()->first <= t) {
            auto action = std::move(actions_.begin()->second);
            now_ms_ = std::max(now_ms_, static_cast<long long>(actions_.begin()->first));
            actions_.erase(actions_.begin());
            action();
        }
        now_ms_ = std::max(now_ms_, t);
    }

    // A loop that waits again and again while no time passes and nothing
    // arrives would spin on a real terminal: fail the test instead.
    WaitResult counted(WaitResult result, long long start) {
        if (result == WaitResult::Ready || now_ms_ != start) {
            idle_waits_ = 0;
        } else if (++idle_waits_ > 10000) {
            throw std::logic_error("the loop spins without waiting");
        }
        return result;
    }

    TerminalSize size_;
    ScreenModel screen_;
    std::vector<Arrival> arrivals_;
    std::size_t next_byte_ = 0;
    std::multimap<long long, std::function<void()>> actions_;
    long long now_ms_ = 0;
    bool hung_up_ = false;
    bool writes_fail_ = false;
    bool leaving_ = false;
    bool raw_ = false;
    int raw_entries_ = 0;
    int suspends_ = 0;
    int resumes_ = 0;
    SignalEvents pending_;
    int idle_waits_ = 0;
    std::string kept_;
    int discards_ = 0;
    std::vector<std::size_t> reads_;
    int read_ms_ = 0;
    std::size_t queue_ = static_cast<std::size_t>(-1);
    std::vector<std::string> writes_;
};

}  // namespace input
