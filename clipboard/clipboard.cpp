#include "clipboard/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "clipboard/backend.h"
#include "clipboard/environment.h"
#include "clipboard/osc52.h"
#include "clipboard/runner.h"
#include "render/render.h"

namespace clipboard {

namespace {

// How long a write through xsel waits for the new text to be readable, and
// the first bound on one read in that wait: a read that meets the hand-over
// between two of xsel's background owners can wait for ever, so it is cut
// short and tried again.
constexpr auto selection_settle_limit = std::chrono::seconds(1);
constexpr auto settle_read_limit = std::chrono::milliseconds(200);

void report(bool wanted, const char* line) {
    if (wanted) {
        static_cast<void>(std::fputs(line, stderr));  // a lost diagnostic has nowhere else to go
    }
}

// The failure line; it names the reason when the tool could not be run,
// could not start, or was killed, which a tool that ran and failed never
// gives.
void report_failure(bool wanted, const char* what, const ToolCommand* command,
                    const CommandResult& result) {
    if (!wanted) {
        return;
    }
    const char* tool = command != nullptr ? command->argv[0] : "";
    // A lost diagnostic has nowhere else to go.
    if (result.exec_error != 0) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: cannot run %s: %s\n", what,
                                       tool, std::strerror(result.exec_error)));
    } else if (result.start_error != 0) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: cannot start %s: %s\n",
                                       what, tool, std::strerror(result.start_error)));
    } else if (result.timed_out) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: %s still ran after %lld s\n",
                                       what, tool,
                                       static_cast<long long>(tool_time_limit.count() / 1000)));
    } else if (result.too_large) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: %s gave more than %zu MiB\n",
                                       what, tool, tool_output_limit >> 20));
    } else if (result.end_signal != 0) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: %s ended by signal %d\n",
                                       what, tool, result.end_signal));
    } else {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed\n", what));
    }
}

// Compared piece by piece: a large text is not copied to be compared.
bool same_text(const TextPieces& pieces, std::string_view text) {
    if (pieces.size() != text.size()) {
        return false;
    }
    bool same = true;
    pieces.for_each([&same, &text](std::string_view piece) {
        same = same && text.substr(0, piece.size()) == piece;
        text.remove_prefix(piece.size());
    });
    return same;
}

// xsel and xclip return before their background process owns the
// selection: a read right after them could still get the old text. Waits,
// briefly, until the new text is what a read gets. A read cut at its bound
// is tried again with twice the bound, as a busy machine may be what
// slowed it.
void wait_until_readable(Backend backend, std::string_view text) {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + selection_settle_limit;
    auto pause = std::chrono::microseconds(500);
    milliseconds read_limit = settle_read_limit;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        RunBounds bounds;
        bounds.limit = std::min(read_limit, std::chrono::ceil<milliseconds>(deadline - now));
        const CommandResult read = run_capture(tools_of(backend)->read.argv, bounds);
        if (read.timed_out) {
            read_limit *= 2;
            continue;
        }
        if (read.status != 0 || same_text(read.output, text)) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
}

// The writer a running prompt routes the terminal's clipboard through.
// Process-wide, as the terminal is: a set_text on any thread must find the
// prompt that draws on it.
struct RoutedWriter {
    std::mutex lock;
    std::shared_ptr<const TerminalWriter> writer;
};

RoutedWriter& routed_writer() {
    static RoutedWriter routed;
    return routed;
}

std::shared_ptr<const TerminalWriter> current_writer() {
    RoutedWriter& routed = routed_writer();
    const std::lock_guard<std::mutex> hold(routed.lock);
    return routed.writer;
}

// Two sequences written at once would mix on the terminal, so they take
// turns, each waiting only until its own deadline. Process-wide, as the
// terminal is.
class TerminalTurn {
public:
    static TerminalTurn& instance() {
        static TerminalTurn turn;
        return turn;
    }
    bool take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> hold(lock_);
        if (!freed_.wait_until(hold, deadline, [this] { return !busy_; })) {
            return false;
        }
        busy_ = true;
        return true;
    }
    void give_back() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            busy_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable freed_;
    bool busy_ = false;
};

class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int write_to_terminal(int fd, std::string_view sequence,
                      std::chrono::steady_clock::time_point deadline) {
    TerminalTurn& turn = TerminalTurn::instance();
    if (!turn.take(deadline)) {
        return ETIMEDOUT;
    }
    const int error = write_all_before(fd, sequence, deadline);
    turn.give_back();
    return error;
}

// The sequence that sets the terminal's clipboard to text, made UTF-8 as
// terminals decode it; none when it is too long to send.
std::optional<std::string> terminal_sequence(std::string_view text) {
    // Repairing never shortens a text: one too long as it is is not repaired.
    if (!fits_terminal_clipboard(text.size())) {
        return std::nullopt;
    }
    const std::string repaired = render::repair_utf8(text);
    if (!fits_terminal_clipboard(repaired.size())) {
        return std::nullopt;
    }
    return osc52_sequence(repaired, tool_environment()->get("STY") != nullptr);
}

// The debug line for a write to the terminal's clipboard that gave error.
void report_terminal_write(bool wanted, int error) {
    if (!wanted) {
        return;
    }
    // A lost diagnostic has nowhere else to go.
    switch (error) {
        case 0:
            static_cast<void>(std::fputs("clipboard: osc52\n", stderr));
            break;
        case ENXIO:  // no terminal: the plain failure, as with no rung at all
            static_cast<void>(std::fputs("clipboard: set failed\n", stderr));
            break;
        case ETIMEDOUT:
            static_cast<void>(std::fputs(
                "clipboard: set failed: the terminal did not take the whole text within 5 s\n",
                stderr));
            break;
        default:
            static_cast<void>(std::fprintf(
                stderr, "clipboard: set failed: cannot write to the terminal: %s\n",
                std::strerror(error)));
    }
}

// The last rung of the write side, for a process whose tools reach no
// clipboard (over SSH, in a container): the terminal's own clipboard,
// through a running prompt or else the controlling terminal. A process with
// neither has no such rung.
bool set_through_terminal(std::string_view text, bool debug) {
    const std::shared_ptr<const TerminalWriter> routed = current_writer();
    const OwnedFd tty(open_controlling_terminal());
    if (!routed && tty.get() < 0) {
        report_terminal_write(debug, ENXIO);
        return false;
    }
    const std::optional<std::string> sequence = terminal_sequence(text);
    if (!sequence) {
        if (debug) {  // a lost diagnostic has nowhere else to go
            static_cast<void>(std::fprintf(stderr,
                                           "clipboard: set failed: the text is too long for the "
                                           "terminal's clipboard (over %zu bytes of base64)\n",
                                           osc52_encoded_limit));
        }
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + tool_time_limit;
    int error = routed ? (*routed)(*sequence, deadline) : ENOTTY;
    if (error == ENOTTY) {
        error = tty.get() < 0 ? ENXIO : write_to_terminal(tty.get(), *sequence, deadline);
    }
    report_terminal_write(debug, error);
    return error == 0;
}

}  // namespace

struct StopToken::State {
    int fds[2] = {-1, -1};
    std::once_flag requested;
    State() {
        if (pipe(fds) == 0) {
            fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        }
    }
    ~State() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

int StopToken::fd() const { return state_ ? state_->fds[0] : -1; }

StopSource::StopSource() { token_.state_ = std::make_shared<StopToken::State>(); }

StopSource::~StopSource() { request_stop(); }

void StopSource::request_stop() const {
    StopToken::State& state = *token_.state_;
    std::call_once(state.requested, [&state] {
        const char byte = 's';
        while (write(state.fds[1], &byte, 1) < 0 && errno == EINTR) {
        }
    });
}

bool set_text(std::string_view text, bool warn_tty, bool debug) {
    const Backend backend = selected_backends().write_backend;
    if (backend == Backend::None) {
        return set_through_terminal(text, debug);
    }
    const BackendTools* tools = tools_of(backend);
    const CommandResult result = run_with_input(tools->write.argv, text);
    if (result.status != 0) {
        report_failure(debug, "set", &tools->write, result);
        return false;
    }
    if (backend == Backend::Xsel || backend == Backend::Xclip) {
        wait_until_readable(backend, text);
    }
    report(debug, tools->write.debug_line);
    report(warn_tty && backend == Backend::Tmux, "clipboard: set via tmux buffer\n");
    return true;
}

namespace {

struct Read {
    Backend backend;
    const BackendTools* tools;
    CommandResult result;
    bool ok;  // some output, status 0: a lone line feed too, which becomes ""
};

Read read_clipboard(const StopToken& stop) {
    const Backend backend = selected_backends().read_backend;
    const BackendTools* tools = tools_of(backend);
    RunBounds bounds;
    bounds.stop_fd = stop.fd();
    Read read{backend, tools,
              tools == nullptr ? CommandResult{} : run_capture(tools->read.argv, bounds), false};
    read.ok = read.result.status == 0 && !read.result.output.empty();
    if (read.ok) {
        read.result.output.drop_final_line_feed();
    }
    return read;
}

ReadOutcome outcome_of(const Read& read) {
    if (read.ok) return ReadOutcome::Text;
    if (read.tools == nullptr) return ReadOutcome::NoTool;
    if (read.result.start_error != 0 || read.result.exec_error != 0) return ReadOutcome::NotStarted;
    if (read.result.timed_out) return ReadOutcome::TimedOut;
    if (read.result.too_large) return ReadOutcome::TooLarge;
    return ReadOutcome::Empty;
}

}  // namespace

TextPieces get_text_pieces(bool warn_tty, bool debug, const StopToken& stop) {
    Read read = read_clipboard(stop);
    if (!read.ok) {
        report_failure(debug, "get", read.tools ? &read.tools->read : nullptr, read.result);
        return TextPieces();
    }
    report(debug, read.tools->read.debug_line);
    report(warn_tty && read.backend == Backend::Tmux, "clipboard: read via tmux buffer\n");
    return std::move(read.result.output);
}

std::string get_text(bool warn_tty, bool debug, const StopToken& stop) {
    return get_text_pieces(warn_tty, debug, stop).take_string();
}

ReadResult read_text(const StopToken& stop) {
    Read read = read_clipboard(stop);
    const ReadOutcome outcome = outcome_of(read);
    return ReadResult{outcome == ReadOutcome::Text ? read.result.output.take_string() : std::string(),
                      outcome};
}

std::string get_text(bool warn_tty, bool debug) { return get_text(warn_tty, debug, StopToken()); }

bool can_get_text() { return selected_backends().read_backend != Backend::None; }

void set_terminal_writer(TerminalWriter writer) {
    std::shared_ptr<const TerminalWriter> routed;
    if (writer) {
        routed = std::make_shared<const TerminalWriter>(std::move(writer));
    }
    RoutedWriter& current = routed_writer();
    const std::lock_guard<std::mutex> hold(current.lock);
    current.writer.swap(routed);
}

}  // namespace clipboard
