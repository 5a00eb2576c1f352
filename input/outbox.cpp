// The counter between the program's threads and its running prompt.
#include "input/outbox.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "input/input.h"
#include "input/signals.h"
#include "input/terminal.h"

namespace input {

namespace {

// Bytes that may wait for the prompt at once; a call larger than this is
// taken alone.
constexpr std::size_t waiting_limit = std::size_t{256} * 1024;

enum class State { Waiting, Written, Returned };

// One call, shared by its caller and the prompt: a caller whose deadline
// passes leaves, and the prompt may still be writing its bytes.
struct Ticket {
    std::string bytes;
    bool lines = false;
    State state = State::Waiting;
};

// Process-wide, as the terminal is: print_above finds the running prompt here.
struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool closing = false;  // the prompt is ending: callers wait for the close
    bool on_stdout = true;
    std::thread::id prompt_thread;
    OutputDesk::Write write;
    std::deque<std::shared_ptr<Ticket>> waiting;
    std::size_t waiting_bytes = 0;
    std::atomic<bool> any{false};
};

// Never destroyed: a caller may still wait when the exit's destructors run.
Counter& counter() {
    static auto* c = new Counter();
    return *c;
}

bool room_for(const Counter& c, std::size_t size) {
    return c.waiting.empty() || c.waiting_bytes + size <= waiting_limit;
}

bool takes(const Counter& c, bool lines) { return c.open && (!lines || c.on_stdout); }

// Answers what waits and forgets it; the lock is held.
void answer(Counter& c, std::deque<std::shared_ptr<Ticket>>& tickets, State state) {
    for (const auto& t : tickets) t->state = state;
    tickets.clear();
    c.changed.notify_all();
}

// The whole of `bytes` to fd 1, waiting for a busy one; one caller at a time,
// so that calls never mix.
void write_stdout(std::string_view bytes) {
    static std::mutex turn;
    const std::lock_guard<std::mutex> hold(turn);
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
            struct pollfd p {STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) throw_errno("write");
        } else if (errno != EINTR) {
            throw_errno("write");
        }
    }
}

// Waits for `ready` until the deadline (none: for ever); false when it passed first.
template <typename Ready>
bool wait_until(Counter& c, std::unique_lock<std::mutex>& hold,
                std::optional<Clock::time_point> deadline, Ready ready) {
    if (!deadline) {
        c.changed.wait(hold, ready);
        return true;
    }
    return c.changed.wait_until(hold, *deadline, ready);
}

}  // namespace

std::string raw_mode_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (const char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    if (text.empty() || text.back() != '\n') out += "\r\n";
    return out;
}

Handed hand_to_prompt(std::string bytes, bool lines, std::optional<Clock::time_point> deadline) {
    Counter& c = counter();
    std::unique_lock<std::mutex> hold(c.lock);
    if (c.open && c.prompt_thread == std::this_thread::get_id()) {
        // The prompt's own thread, between two frames: it writes at once,
        // since it cannot wait for itself.
        if (!takes(c, lines)) return Handed::NotTaken;
        const OutputDesk::Write write = c.write;
        hold.unlock();
        write(Outgoing{std::move(bytes), lines});
        return Handed::Written;
    }
    const auto admitted = [&] { return !c.closing && (!c.open || room_for(c, bytes.size())); };
    if (!wait_until(c, hold, deadline, admitted)) return Handed::TimedOut;
    if (!takes(c, lines)) return Handed::NotTaken;
    const auto ticket = std::make_shared<Ticket>(Ticket{std::move(bytes), lines});
    c.waiting.push_back(ticket);
    c.waiting_bytes += ticket->bytes.size();
    c.any = true;
    wake_prompt();
    if (!wait_until(c, hold, deadline, [&] { return ticket->state != State::Waiting; })) {
        // Taken back unwritten while it still waits; else it is on its way.
        const auto at = std::find(c.waiting.begin(), c.waiting.end(), ticket);
        if (at != c.waiting.end()) {
            c.waiting_bytes -= ticket->bytes.size();
            c.waiting.erase(at);
            c.any = !c.waiting.empty();
            c.changed.notify_all();
        }
        return Handed::TimedOut;
    }
    return ticket->state == State::Written ? Handed::Written : Handed::NotTaken;
}

OutputDesk::~OutputDesk() {
    if (!open_) return;
    Counter& c = counter();
    const std::lock_guard<std::mutex> hold(c.lock);
    c.open = c.closing = false;
    c.write = nullptr;
    c.prompt_thread = {};
    c.waiting_bytes = 0;
    c.any = false;
    answer(c, c.waiting, State::Returned);
}

void OutputDesk::open(bool on_stdout, Write write) {
    Counter& c = counter();
    const std::lock_guard<std::mutex> hold(c.lock);
    c.open = true;
    c.closing = false;
    c.on_stdout = on_stdout;
    c.prompt_thread = std::this_thread::get_id();
    c.write = std::move(write);
    c.changed.notify_all();
    open_ = true;
}

bool OutputDesk::waiting() const { return counter().any.load(std::memory_order_relaxed); }

void OutputDesk::deliver() {
    Counter& c = counter();
    std::deque<std::shared_ptr<Ticket>> taken;
    Outgoing out;
    {
        const std::lock_guard<std::mutex> hold(c.lock);
        taken.swap(c.waiting);
        c.waiting_bytes = 0;
        c.any = false;
        for (const auto& t : taken) {
            out.bytes += t->bytes;
            out.lines |= t->lines;
        }
        // Room again: callers waiting for it may queue while this is written.
        c.changed.notify_all();
    }
    if (taken.empty()) return;
    State state = State::Returned;
    try {
        c.write(out);
        state = State::Written;
    } catch (...) {
        const std::lock_guard<std::mutex> hold(c.lock);
        answer(c, taken, state);
        throw;
    }
    const std::lock_guard<std::mutex> hold(c.lock);
    answer(c, taken, state);
}

void OutputDesk::last_delivery() {
    if (!open_) return;
    {
        Counter& c = counter();
        const std::lock_guard<std::mutex> hold(c.lock);
        c.closing = true;
    }
    deliver();
}

void print_above(std::string_view text) {
    if (hand_to_prompt(raw_mode_lines(text), true, std::nullopt) == Handed::Written) return;
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    write_stdout(line);
}

PassResult write_between_frames(std::string_view bytes,
                                std::optional<Clock::time_point> deadline) {
    switch (hand_to_prompt(std::string(bytes), false, deadline)) {
        case Handed::Written: return PassResult::Written;
        case Handed::TimedOut: return PassResult::TimedOut;
        case Handed::NotTaken: break;
    }
    return PassResult::NoPrompt;
}

}  // namespace input
