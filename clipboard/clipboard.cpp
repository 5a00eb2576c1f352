#include "clipboard/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "clipboard/backend.h"
#include "clipboard/runner.h"

namespace clipboard {

namespace {

// How long a write through xsel waits for the new text to be readable.
constexpr auto selection_settle_limit = std::chrono::seconds(1);

void report(bool wanted, const char* line) {
    if (wanted) {
        static_cast<void>(std::fputs(line, stderr));  // a lost diagnostic has nowhere else to go
    }
}

// The failure line; it names the reason when the tool could not be run at
// all, which a tool that ran and failed never gives.
void report_failure(bool wanted, const char* what, const ToolCommand* command,
                    const CommandResult& result) {
    if (!wanted) {
        return;
    }
    // A lost diagnostic has nowhere else to go.
    if (result.exec_error == 0) {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed\n", what));
    } else {
        static_cast<void>(std::fprintf(stderr, "clipboard: %s failed: cannot run %s: %s\n", what,
                                       command->argv[0], std::strerror(result.exec_error)));
    }
}

void drop_final_line_feed(std::string& text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
}

// xsel returns before its background process owns the selection: a read
// right after it would still get the old text. Waits, briefly, until the
// new text is what a read gets.
void wait_until_readable(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + selection_settle_limit;
    auto pause = std::chrono::microseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        const CommandResult read = run_capture(tools_of(Backend::Xsel)->read.argv);
        if (read.status != 0 || read.output == text) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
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
    const BackendTools* tools = tools_of(backend);
    const CommandResult result =
        tools == nullptr ? CommandResult{} : run_with_input(tools->write.argv, text);
    if (result.status != 0) {
        report_failure(debug, "set", tools ? &tools->write : nullptr, result);
        return false;
    }
    if (backend == Backend::Xsel) {
        wait_until_readable(text);
    }
    report(debug, tools->write.debug_line);
    report(warn_tty && backend == Backend::Tmux, "clipboard: set via tmux buffer\n");
    return true;
}

std::string get_text(bool warn_tty, bool debug, const StopToken& stop) {
    const Backend backend = selected_backends().read_backend;
    const BackendTools* tools = tools_of(backend);
    RunBounds bounds;
    bounds.stop_fd = stop.fd();
    CommandResult result = tools == nullptr ? CommandResult{} : run_capture(tools->read.argv, bounds);
    if (result.status != 0 || result.output.empty()) {
        report_failure(debug, "get", tools ? &tools->read : nullptr, result);
        return std::string();
    }
    report(debug, tools->read.debug_line);
    report(warn_tty && backend == Backend::Tmux, "clipboard: read via tmux buffer\n");
    drop_final_line_feed(result.output);
    return std::move(result.output);
}

std::string get_text(bool warn_tty, bool debug) { return get_text(warn_tty, debug, StopToken()); }

bool can_get_text() { return selected_backends().read_backend != Backend::None; }

}  // namespace clipboard
