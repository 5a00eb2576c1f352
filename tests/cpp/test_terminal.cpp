// Tests of the real terminal edge on fd 0 and fd 1: one write per frame,
// large and failing writes, and the one rule for a hung-up input; and the
// contract that the real terminal and the scripted one of the loop's tests
// both keep.
#include "input/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>

#include "tests/cpp/scripted_terminal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace input;

namespace {

render::Frame frame_of(std::vector<std::string> rows, std::size_t cursor_row,
                       std::size_t cursor_col) {
    render::Frame frame;
    frame.rows = std::move(rows);
    frame.cursor_row = cursor_row;
    frame.cursor_col = cursor_col;
    return frame;
}

render::RenderState state_of(std::vector<std::string> rows, std::size_t cursor_row) {
    render::RenderState state;
    state.last_row_count = rows.size();
    state.last_rows = std::move(rows);
    state.last_cursor_row = cursor_row;
    return state;
}

// A pty pair from POSIX calls alone: openpty's header differs between
// Linux and macOS.
void open_pty(int& master, int& slave) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
}

// Points fd `fd` at `target` while `action` runs; restores it before
// returning, so that test output never lands in the target.
template <typename Action>
void with_fd(int fd, int target, Action action) {
    std::fflush(stdout);
    const int saved = ::dup(fd);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(target, fd), fd);
    try {
        action();
    } catch (...) {
        ::dup2(saved, fd);
        ::close(saved);
        throw;
    }
    ::dup2(saved, fd);
    ::close(saved);
}

template <typename Action>
void with_stdout(int target, Action action) {
    with_fd(1, target, action);
}

// Every write to fd 1 arrives as its own message on a packet socket.
class PacketStdout : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        int size = 4 << 20;
        ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    template <typename Action>
    std::vector<std::string> messages_from(Action action) {
        with_stdout(fds_[0], action);
        std::vector<std::string> messages;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::recv(fds_[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) break;
            messages.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return messages;
    }

    int fds_[2] = {-1, -1};
};

}  // namespace

TEST_F(PacketStdout, EachFrameIsOneWrite) {
    TtyTerminal terminal;
    render::RenderState state;
    const render::Frame three = frame_of({"one", "two", "three"}, 2, 6);
    const render::Frame one = frame_of({"one"}, 0, 4);
    std::vector<std::string> expected;
    const auto messages = messages_from([&] {
        expected.push_back(render::compose_redraw(state, three));
        render::redraw(state, three, terminal);
        expected.push_back(render::compose_redraw(state, one));
        render::redraw(state, one, terminal);
        render::finish_display(state, terminal);
    });
    expected.push_back("\x1b[0m\x1b[999G\r\n");
    EXPECT_EQ(messages, expected);
}

TEST(TtyWrite, DeliversAFrameLargerThanThePipeBuffer) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    render::Frame big;
    for (int i = 0; i < 5000; ++i) big.rows.push_back(std::string(80, 'a' + i % 26));
    render::RenderState state;
    TtyTerminal terminal;
    const std::string expected = render::compose_redraw(state, big);
    with_stdout(fds[1], [&] { render::redraw(state, big, terminal); });
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(state.last_row_count, 5000u);
}

// A failed write throws "write: ..." and leaves the state as it was.
void expect_failed_redraw(int target, const std::string& reason) {
    TtyTerminal terminal;
    render::RenderState state = state_of({"old"}, 0);
    std::string message;
    with_stdout(target, [&] {
        try {
            render::redraw(state, frame_of({"new", "rows"}, 1, 3), terminal);
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "write: " + reason);
    EXPECT_EQ(state.last_rows, std::vector<std::string>{"old"});
}

TEST(TtyWrite, ThrowsOnABrokenPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    expect_failed_redraw(fds[1], std::strerror(EPIPE));
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
}

TEST(TtyWrite, ThrowsOnAClosedStdout) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::close(1);
    TtyTerminal terminal;
    std::string message;
    try {
        terminal.write_frame("new");
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(message, std::string("write: ") + std::strerror(EBADF));
}

// A terminal that hung up fails a write with EIO: that is a hang-up, not a
// write error, wherever the write is made.
TEST(TtyWrite, AWriteToAHungUpTerminalIsAHangUp) {
    int master = -1, slave = -1;
    open_pty(master, slave);
    if (HasFatalFailure()) return;
    ::close(master);
    TtyTerminal terminal;
    bool hung_up = false;
    with_stdout(slave, [&] {
        try {
            terminal.write_frame("new");
        } catch (const TerminalHungUp&) {
            hung_up = true;
        }
    });
    ::close(slave);
    EXPECT_TRUE(hung_up);
}

TEST(ThrowErrno, NamesTheOperationAndTheError) {
    errno = ENOENT;
    try {
        throw_errno("open");
        FAIL() << "returned";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("open: ") + std::strerror(ENOENT));
    }
}

// A pty whose master has closed reports input and hang-up together; the
// wait calls it a hang-up, so no loop ever reads from a dead terminal.
TEST(TtyWait, HangUpWinsOverInput) {
    int master = -1, slave = -1;
    open_pty(master, slave);
    if (HasFatalFailure()) return;
    TtyTerminal terminal;
    const auto in_a_second = [] { return Clock::now() + std::chrono::seconds(1); };
    with_fd(0, slave, [&] {
        EXPECT_EQ(terminal.wait(Clock::now()), WaitResult::Timeout);
        ASSERT_EQ(::write(master, "k\n", 2), 2);  // a line: the pty is not raw
        EXPECT_EQ(terminal.wait(in_a_second()), WaitResult::Ready);
        EXPECT_EQ(terminal.available(), 2u);
        ::close(master);
        EXPECT_EQ(terminal.wait(in_a_second()), WaitResult::HangUp);
    });
    ::close(slave);
}

// ---- The terminal contract, on a real pty and on the script ---------------

namespace {

// A raw pty on fd 0, driven from its master side.
class PtyRig {
public:
    PtyRig() {
        open_pty(master_, slave_);
        struct termios raw {};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        saved_stdin_ = ::dup(0);
        ::dup2(slave_, 0);
        terminal_.emplace();
    }
    PtyRig(const PtyRig&) = delete;
    PtyRig& operator=(const PtyRig&) = delete;
    ~PtyRig() {
        terminal_.reset();
        ::dup2(saved_stdin_, 0);
        ::close(saved_stdin_);
        ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    Terminal& terminal() { return *terminal_; }
    void send(std::string_view bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void resize() { ASSERT_EQ(::raise(SIGWINCH), 0); }
    void hang_up() {
        ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    int saved_stdin_ = -1;
    std::optional<TtyTerminal> terminal_;
};

class ScriptRig {
public:
    Terminal& terminal() { return terminal_; }
    void send(std::string_view bytes) { terminal_.send(static_cast<int>(terminal_.now_ms()), bytes); }
    void resize() { terminal_.resize(static_cast<int>(terminal_.now_ms()), {100, 30}); }
    void hang_up() { terminal_.hang_up(static_cast<int>(terminal_.now_ms())); }

private:
    ScriptedTerminal terminal_{80, 24};
};

template <typename Rig>
class TerminalContract : public ::testing::Test {
protected:
    Terminal& terminal() { return rig_.terminal(); }
    WaitResult wait_ms(int ms) {
        return terminal().wait(terminal().now() + std::chrono::milliseconds(ms));
    }
    Rig rig_;
};

using Rigs = ::testing::Types<PtyRig, ScriptRig>;

// Names each case by the terminal it ran on.
struct RigName {
    template <typename Rig>
    static std::string GetName(int) {
        return std::is_same<Rig, PtyRig>::value ? "Pty" : "Script";
    }
};
TYPED_TEST_SUITE(TerminalContract, Rigs, RigName);

}  // namespace

TYPED_TEST(TerminalContract, AWaitForNothingEndsAtItsDeadline) {
    const Clock::time_point deadline = this->terminal().now() + std::chrono::milliseconds(30);
    EXPECT_EQ(this->terminal().wait(deadline), WaitResult::Timeout);
    EXPECT_GE(this->terminal().now(), deadline);
}

TYPED_TEST(TerminalContract, AReadTakesNoMoreThanItIsAskedFor) {
    this->rig_.send("abc");
    ASSERT_EQ(this->wait_ms(1000), WaitResult::Ready);
    EXPECT_EQ(this->terminal().available(), 3u);
    EXPECT_EQ(this->terminal().read(1), "a");
    EXPECT_EQ(this->terminal().available(), 2u);
    EXPECT_EQ(this->terminal().read(64), "bc");
}

// A signal is seen before input that waits, so no flood of input holds it up.
TYPED_TEST(TerminalContract, EventsComeBeforeInput) {
    this->rig_.send("x");
    ASSERT_EQ(this->wait_ms(1000), WaitResult::Ready);
    this->rig_.resize();
    EXPECT_EQ(this->wait_ms(1000), WaitResult::Event);
    EXPECT_TRUE(this->terminal().take_events().resized);
    EXPECT_EQ(this->wait_ms(1000), WaitResult::Ready);
}

TYPED_TEST(TerminalContract, AHangUpWinsOverInput) {
    this->rig_.send("x");
    ASSERT_EQ(this->wait_ms(1000), WaitResult::Ready);
    this->rig_.hang_up();
    EXPECT_EQ(this->wait_ms(1000), WaitResult::HangUp);
}

TYPED_TEST(TerminalContract, KeptBytesComeFirstAndADiscardDropsThemWithTheQueue) {
    this->rig_.send("q");
    ASSERT_EQ(this->wait_ms(1000), WaitResult::Ready);
    this->terminal().keep_unread("k");
    EXPECT_EQ(this->terminal().available(), 2u);
    EXPECT_EQ(this->terminal().read(64), "k");
    this->terminal().keep_unread("k");
    this->terminal().discard_input();
    EXPECT_EQ(this->terminal().available(), 0u);
    EXPECT_EQ(this->wait_ms(20), WaitResult::Timeout);
}
