// Output handed to a running prompt: the lines' bytes, the redraw below
// them, a call from the prompt's own thread, and bytes that pass between
// frames on a real pty.
#include "input/outbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input/editor.h"
#include "input/input.h"
#include "tests/cpp/scripted_terminal.h"

using namespace input;

namespace {

struct Locale : ::testing::Environment {
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};
const auto* const locale_env = ::testing::AddGlobalTestEnvironment(new Locale);

class Recorder : public render::Output {
public:
    void write_frame(std::string_view bytes) override { written += bytes; }
    std::string written;
};

}  // namespace

TEST(RawModeLines, EachLineFeedGetsItsCarriageReturnAndTheLastLineItsEnd) {
    const struct {
        std::string_view text, lines;
    } cases[] = {
        {"", "\r\n"},
        {"a", "a\r\n"},
        {"a\n", "a\r\n"},
        {"a\nb", "a\r\nb\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\r\nb\n", "a\r\r\nb\r\n"},
        {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m\r\n"},
        {"\xe6\x97\xa5\n\xff", "\xe6\x97\xa5\r\n\xff\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_mode_lines(c.text), c.lines) << c.text;
}

TEST(RedrawBelow, LinesOverTheDrawingThenTheFrameAfresh) {
    render::Frame frame;
    frame.rows = {"> one", "two"};
    frame.cursor_row = 1;
    frame.cursor_col = 2;
    const struct {
        const char* name;
        std::string_view lines;
        std::size_t up;
        std::string expected;
    } cases[] = {
        {"lines", "L\r\n", 1,
         "\r\x1b[1A\x1b[JL\r\n\x1b[0m" + render::compose_redraw({}, frame)},
        {"no rows up", "L\r\n", 0, "\r\x1b[JL\r\n\x1b[0m" + render::compose_redraw({}, frame)},
        {"no lines: no reset", "", 3, "\r\x1b[3A\x1b[J" + render::compose_redraw({}, frame)},
    };
    for (const auto& c : cases) {
        render::RenderState state;
        Recorder out;
        render::redraw_below(state, c.lines, frame, c.up, out);
        EXPECT_EQ(out.written, c.expected) << c.name;
        EXPECT_EQ(state.last_rows, frame.rows) << c.name;
        EXPECT_EQ(state.last_cursor_row, 1U) << c.name;
    }
}

// A handler that the prompt runs on its own thread cannot wait for the
// prompt: its call is written at once, lines above the drawing.
TEST(OutputDesk, ACallFromThePromptsOwnThreadIsWrittenAtOnce) {
    ScriptedTerminal terminal(20, 5);
    terminal.send(0, "ab");
    PassResult passed = PassResult::NoPrompt;
    terminal.at(100, [&] {
        print_above("L0\nL1");
        passed = write_between_frames("\x1b]52;c;aGk=\x1b\\");
    });
    terminal.send(200, "c\r");
    const EditOutcome outcome = run_editor("> ", EditBuffer(), PromptOptions{}, terminal,
                                           [] { return std::future<FetchedClip>(); });
    EXPECT_EQ(outcome.text, "abc");
    EXPECT_EQ(passed, PassResult::Written);
    EXPECT_EQ(terminal.screen().text().substr(0, 12), "L0|L1|> abc|");
    std::string all;
    for (const auto& w : terminal.writes()) all += w;
    EXPECT_NE(all.find("L0\r\nL1\r\n\x1b[0m"), std::string::npos);
    EXPECT_NE(all.find("\x1b]52;c;aGk=\x1b\\"), std::string::npos);
}

namespace {

// fd 0 on a pty's slave for the rig's lifetime, a prompt running on a thread
// of its own, and the master's side for the test. fd 1 goes to a file meanwhile,
// so the prompt draws on the terminal of fd 0, and what the test reports
// there is copied to the real fd 1 at the end.
class PromptOnPty {
public:
    PromptOnPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave_, 0);
        std::fflush(stdout);
        saved_in_ = ::dup(0);
        saved_out_ = ::dup(1);
        report_ = std::tmpfile();
        ::dup2(slave_, 0);
        ::dup2(::fileno(report_), 1);
        prompt_ = std::thread([this] { result_ = multiline_input("> ", 0); });
    }
    PromptOnPty(const PromptOnPty&) = delete;
    PromptOnPty& operator=(const PromptOnPty&) = delete;
    ~PromptOnPty() {
        if (prompt_.joinable()) end();
        std::fflush(stdout);
        ::dup2(saved_in_, 0);
        ::dup2(saved_out_, 1);
        ::close(saved_in_);
        ::close(saved_out_);
        ::close(slave_);
        ::close(master_);
        std::rewind(report_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, report_)) > 0) {
            static_cast<void>(std::fwrite(buffer, 1, n, stdout));
        }
        static_cast<void>(std::fclose(report_));
    }

    void type(std::string_view keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads until `wanted` has come (true), for at most 10 s.
    bool read_until(std::string_view wanted) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got_.find(wanted) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            read_for(20);
        }
        return true;
    }
    // Waits, while nothing reads, until the prompt has added nothing to the
    // terminal for `quiet`: it is full. False after 2 minutes.
    bool wait_until_full(std::chrono::milliseconds quiet) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            int unread = 0;
            if (::ioctl(master_, FIONREAD, &unread) != 0) return false;
            const auto now = std::chrono::steady_clock::now();
            if (unread != last) {
                last = unread;
                since = now;
            } else if (unread > 0 && now - since >= quiet) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // False when nothing came within `ms`.
    bool read_for(int ms) {
        struct pollfd p {master_, POLLIN, 0};
        char buffer[65536];
        if (::poll(&p, 1, ms) <= 0) return false;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) got_.append(buffer, static_cast<std::size_t>(n));
        return n > 0;
    }
    // Enter, and what the prompt returned.
    std::string end() {
        type("\r");
        prompt_.join();
        while (read_for(0)) {
        }
        return result_;
    }
    const std::string& got() const { return got_; }

private:
    int master_ = -1, slave_ = -1, saved_in_ = -1, saved_out_ = -1;
    std::FILE* report_ = nullptr;
    std::thread prompt_;
    std::string result_;
    std::string got_;
};

constexpr std::string_view sequence = "\x1b]52;c;aGVsbG8=\x1b\\";

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// A clipboard sequence from another thread while a prompt runs on a real
// pty: its bytes arrive whole, once, between two frames, and the prompt goes on.
TEST(OutputDesk, BytesFromAnotherThreadPassBetweenFrames) {
    EXPECT_EQ(write_between_frames(sequence), PassResult::NoPrompt);
    PassResult passed = PassResult::NoPrompt;
    std::string got;
    {
        PromptOnPty pty;
        ASSERT_TRUE(pty.read_until("\x1b[3G"));  // the first frame, its cursor after "> "
        pty.type("ab");
        ASSERT_TRUE(pty.read_until("\x1b[5G"));
        std::thread([&] { passed = write_between_frames(sequence); }).join();
        pty.type("c");
        EXPECT_EQ(pty.end(), "abc");
        got = pty.got();
    }
    EXPECT_EQ(passed, PassResult::Written);
    ASSERT_EQ(count_of(got, sequence), 1U) << got;
    // What came before it ended a frame: the cursor put to its column.
    EXPECT_EQ(got.substr(got.find(sequence) - 4, 4), "\x1b[5G");
    EXPECT_EQ(write_between_frames(sequence), PassResult::NoPrompt);
}

// A terminal that stops reading holds the prompt in its write: a caller
// with a deadline leaves at it, and its bytes go out at most once.
TEST(OutputDesk, ACallerLeavesAtItsDeadlineWhenTheTerminalStopsReading) {
    PromptOnPty pty;
    ASSERT_TRUE(pty.read_until("\x1b[3G"));
    const std::string flood_bytes(std::size_t{4} << 20, 'x');
    std::thread flood([&] { write_between_frames(flood_bytes); });
    // The flood is on its way: the prompt writes it, and the pty is full.
    const bool flowing = pty.read_until("xxxx");
    const auto start = std::chrono::steady_clock::now();
    const PassResult passed =
        write_between_frames(sequence, start + std::chrono::milliseconds(100));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The terminal reads again: the flood gets through.
    const bool through = pty.read_until(flood_bytes);
    flood.join();
    ASSERT_TRUE(flowing && through);
    EXPECT_EQ(passed, PassResult::TimedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_EQ(pty.end(), "");
    EXPECT_LE(count_of(pty.got(), sequence), 1U);
}

// While the terminal takes nothing, callers wait in the bounded queue:
// only as many return as fit in the pty and one batch in hand. Once it
// reads again, every call goes out, once.
TEST(OutputDesk, CallersWaitWhileTheTerminalTakesNothing) {
    constexpr int threads = 2, calls = 50;
    const std::string chunk(std::size_t{64} << 10, 'x');
    std::atomic<int> returned{0};
    PromptOnPty pty;
    ASSERT_TRUE(pty.read_until("\x1b[3G"));
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                write_between_frames(chunk);
                ++returned;
            }
        });
    }
    // The calls are on their way, and the pty fills (the callers may be
    // slow to start on a busy machine).
    const bool flowing = pty.read_until("xxxx");
    const bool full = pty.wait_until_full(std::chrono::milliseconds(300));
    // A call with a deadline that passes shows the queue stuck.
    const PassResult stuck =
        write_between_frames("y", std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    const int while_stuck = returned.load();
    // The terminal reads again, until every caller is back (a slow build
    // takes its time).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (returned.load() < threads * calls && std::chrono::steady_clock::now() < until) {
        pty.read_for(20);
    }
    const bool through = pty.read_until(std::string(std::size_t{threads * calls} << 16, 'x'));
    for (std::thread& caller : callers) caller.join();
    EXPECT_TRUE(flowing);
    EXPECT_TRUE(full);
    EXPECT_EQ(stuck, PassResult::TimedOut);
    EXPECT_LE(while_stuck, 8);
    EXPECT_TRUE(through);
    EXPECT_EQ(returned.load(), threads * calls);
    EXPECT_EQ(pty.end(), "");
    EXPECT_EQ(count_of(pty.got(), "x"), std::size_t{threads * calls} << 16);
}
