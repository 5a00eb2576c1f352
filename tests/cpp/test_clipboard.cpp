#include <gtest/gtest.h>

#include "tests/cpp/temp_dir.h"
#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/backend.h"
#include "clipboard/clipboard.h"
#include "clipboard/osc52.h"
#include "clipboard/runner.h"
#include "render/render.h"

namespace {

using clipboard::Backend;
using clipboard::CommandResult;
using platform::OSType;
using platform::PlatformInfo;


std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- choice of tools ----

PlatformInfo platform_of(OSType os, bool termux) {
    PlatformInfo info;
    info.os = os;
    info.is_termux = termux;
    return info;
}

struct LadderCase {
    const char* what;
    PlatformInfo platform;
    clipboard::Reachable reach;
    std::set<std::string> installed;
    Backend write;
    Backend read;
};

TEST(BackendChoice, FollowsTheLadderForEachSide) {
    const PlatformInfo linux_box = platform_of(OSType::Linux, false);
    const PlatformInfo termux = platform_of(OSType::Android, true);
    const PlatformInfo mac = platform_of(OSType::MacOS, false);
    const std::set<std::string> all = {"termux-clipboard-set", "termux-clipboard-get", "wl-copy",
                                       "wl-paste", "xclip", "xsel", "pbcopy", "pbpaste", "tmux"};
    const std::set<std::string> wayland_and_x = {"wl-copy", "wl-paste", "xclip", "xsel"};
    // Which servers are named: Wayland, X, tmux.
    const clipboard::Reachable none{false, false, false};
    const clipboard::Reachable everything{true, true, true};
    const clipboard::Reachable wayland{true, false, false};
    const clipboard::Reachable x11{false, true, false};
    const clipboard::Reachable tmux{false, false, true};
    const clipboard::Reachable x11_in_tmux{false, true, true};
    const LadderCase cases[] = {
        {"nothing installed", linux_box, everything, {}, Backend::None, Backend::None},
        {"nothing installed inside tmux", linux_box, tmux, {}, Backend::None, Backend::None},
        {"termux first inside termux", termux, everything, all, Backend::Termux,
         Backend::Termux},
        {"termux needs no display", termux, none, all, Backend::Termux, Backend::Termux},
        {"termux tools outside termux skipped", linux_box, x11,
         {"termux-clipboard-set", "termux-clipboard-get", "xsel"}, Backend::Xsel, Backend::Xsel},
        {"wayland before xclip when both servers are named", linux_box, everything,
         wayland_and_x, Backend::Wayland, Backend::Wayland},
        {"wayland alone", linux_box, wayland, wayland_and_x, Backend::Wayland,
         Backend::Wayland},
        {"X alone skips installed wayland tools", linux_box, x11, wayland_and_x,
         Backend::Xclip, Backend::Xclip},
        {"no display skips every display tool", linux_box, none, wayland_and_x, Backend::None,
         Backend::None},
        {"no display inside tmux reaches the tmux buffer", linux_box, tmux, all,
         Backend::Tmux, Backend::Tmux},
        {"wayland only, X tools left out", linux_box, wayland, {"wl-copy", "xclip"},
         Backend::Wayland, Backend::None},
        {"wl-copy without wl-paste", linux_box, everything, {"wl-copy", "xclip"},
         Backend::Wayland, Backend::Xclip},
        {"xclip before xsel", linux_box, x11, {"xclip", "xsel"}, Backend::Xclip,
         Backend::Xclip},
        {"xsel preferred to tmux", linux_box, x11_in_tmux, {"xsel", "tmux"}, Backend::Xsel,
         Backend::Xsel},
        {"only tmux inside tmux", linux_box, everything, {"tmux"}, Backend::Tmux,
         Backend::Tmux},
        {"tmux outside tmux", linux_box, x11, {"tmux"}, Backend::None, Backend::None},
        {"pasteboard on macOS", mac, tmux, {"pbcopy", "pbpaste", "tmux"}, Backend::Pasteboard,
         Backend::Pasteboard},
        {"pbcopy on Linux", linux_box, everything, {"pbcopy", "pbpaste"}, Backend::None,
         Backend::None},
        {"pbcopy on Linux inside tmux", linux_box, tmux, {"pbcopy", "tmux"}, Backend::Tmux,
         Backend::Tmux},
        {"read side falls to tmux alone", linux_box, everything, {"wl-copy", "tmux"},
         Backend::Wayland, Backend::Tmux},
    };
    for (const auto& c : cases) {
        std::vector<std::string> looked_up;
        const auto found = [&](const char* name) {
            looked_up.emplace_back(name);
            return c.installed.count(name) > 0;
        };
        const auto chosen = clipboard::choose_backends(c.platform, c.reach, found);
        EXPECT_EQ(chosen.write_backend, c.write) << c.what;
        EXPECT_EQ(chosen.read_backend, c.read) << c.what;
        // A rung whose platform or server is missing does not look its tool up.
        for (const auto& name : looked_up) {
            EXPECT_TRUE(c.platform.is_termux || name.rfind("termux", 0) != 0) << c.what << name;
            EXPECT_TRUE(c.platform.os == OSType::MacOS || name.rfind("pb", 0) != 0)
                << c.what << name;
            EXPECT_TRUE(c.reach.wayland || name.rfind("wl-", 0) != 0) << c.what << name;
            EXPECT_TRUE(c.reach.x11 || name.rfind("xc", 0) != 0) << c.what << name;
            EXPECT_TRUE(c.reach.x11 || name != "xsel") << c.what << name;
            EXPECT_TRUE(c.reach.tmux || name != "tmux") << c.what;
        }
    }
}

// ---- the terminal's clipboard ----

using namespace std::string_view_literals;

TEST(TerminalClipboard, Base64) {
    const struct {
        std::string_view bytes;
        const char* encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x00"sv, "//4A"},
        {"h\xc3\xa9llo \xe2\x9c\x93", "aMOpbGxvIOKckw=="},
        // Every digit once, in order.
        {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b"
         "\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7"
         "\xe3\x9e\xbb\xf3\xdf\xbf"sv,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard::base64_encode(c.bytes), c.encoded) << c.encoded;
        EXPECT_EQ(clipboard::base64_size(c.bytes.size()), std::string_view(c.encoded).size());
    }
}

TEST(TerminalClipboard, SizeLimitIsOnTheBase64) {
    const struct {
        std::size_t text_bytes;
        bool fits;
    } cases[] = {{0, true}, {74999, true}, {75000, true}, {75001, false}, {1 << 30, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard::fits_terminal_clipboard(c.text_bytes), c.fits) << c.text_bytes;
    }
    EXPECT_EQ(clipboard::base64_size(75000), clipboard::osc52_encoded_limit);
}

// The payloads of screen's pieces, joined: what the terminal outside gets.
std::string unwrap_screen(std::string_view wrapped) {
    std::string joined;
    while (!wrapped.empty()) {
        EXPECT_EQ(wrapped.substr(0, 2), "\x1bP");
        const std::size_t end = wrapped.find("\x1b\\");
        EXPECT_NE(end, std::string_view::npos);
        EXPECT_LE(end + 2, clipboard::screen_string_limit);
        joined += wrapped.substr(2, end - 2);
        wrapped.remove_prefix(end + 2);
    }
    return joined;
}

TEST(TerminalClipboard, SequenceForTheTerminalAndForScreen) {
    const struct {
        const char* what;
        std::string_view text;
        bool inside_screen;
        std::string_view sequence;
    } cases[] = {
        {"ascii", "hi", false, "\x1b]52;c;aGk=\x1b\\"},
        {"empty text", "", false, "\x1b]52;c;\x1b\\"},
        {"multi-byte", "\xe2\x9c\x93", false, "\x1b]52;c;4pyT\x1b\\"},
        {"screen: one piece, ended by BEL", "hi", true, "\x1bP\x1b]52;c;aGk=\a\x1b\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard::osc52_sequence(c.text, c.inside_screen), c.sequence) << c.what;
    }
    // Long texts inside screen: full pieces, the last one holding the rest,
    // and joined they are the sequence a terminal takes.
    // The sequence is the base64 and 8 bytes; a piece carries 764 of it.
    const std::size_t full = clipboard::screen_string_limit - 4;
    for (const std::size_t encoded : {std::size_t{752}, full - 8, std::size_t{760},
                                      2 * full - 8, std::size_t{100000}}) {
        const std::string text(encoded / 4 * 3, 'x');
        const std::string plain = "\x1b]52;c;" + clipboard::base64_encode(text) + "\a";
        const std::string wrapped = clipboard::osc52_sequence(text, true);
        EXPECT_EQ(unwrap_screen(wrapped), plain) << encoded;
        const std::size_t pieces = (plain.size() + full - 1) / full;
        EXPECT_EQ(wrapped.size(), plain.size() + 4 * pieces) << encoded;
    }
    EXPECT_EQ(clipboard::screen_passthrough(""), "");
}

// A writer stands for the running prompt: set_text hands it the sequence and
// takes its answer. (The default, the controlling terminal, is tested through
// a real pty from Python.)
TEST(TerminalClipboard, SetTextRoutesThroughTheWriter) {
    // No tool can be chosen: the terminal's clipboard is the only rung. The
    // choice is kept, so the tests after this one get their PATH back.
    const char* path = std::getenv("PATH");
    const std::string saved_path = path ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMUX", "STY"}) {
        ::unsetenv(name);
    }
    clipboard::take_environment_copy();
    std::vector<std::string> written;
    int answer = 0;
    clipboard::set_terminal_writer(
        [&](std::string_view sequence, std::chrono::steady_clock::time_point deadline) {
            EXPECT_GT(deadline, std::chrono::steady_clock::now());
            written.emplace_back(sequence);
            return answer;
        });
    EXPECT_TRUE(clipboard::set_text("ok\xff", false, false));
    answer = ETIMEDOUT;
    EXPECT_FALSE(clipboard::set_text("late", false, false));
    EXPECT_FALSE(clipboard::set_text(std::string(75001, 'x'), false, false));
    EXPECT_EQ(clipboard::get_text(false, false), "");
    // The invalid byte went as U+FFFD; the long text was never handed over.
    const std::vector<std::string> expected = {"\x1b]52;c;b2vvv70=\x1b\\",
                                               "\x1b]52;c;bGF0ZQ==\x1b\\"};
    EXPECT_EQ(written, expected);

    // Replaced while other threads copy: each call finds one whole writer,
    // which lives as long as the call that uses it.
    std::atomic<int> calls{0};
    std::atomic<int> taken{0};
    const auto counting = [&calls, &taken](int given) {
        const auto alive = std::make_shared<int>(given);
        return [&calls, &taken, alive](std::string_view, std::chrono::steady_clock::time_point) {
            calls.fetch_add(1);
            taken.fetch_add(*alive == 0 ? 1 : 0);
            return *alive;
        };
    };
    clipboard::set_terminal_writer(counting(0));
    std::atomic<int> copied{0};
    std::vector<std::thread> copiers;
    for (int t = 0; t < 4; ++t) {
        copiers.emplace_back([&copied] {
            for (int i = 0; i < 200; ++i) {
                copied.fetch_add(clipboard::set_text("x", false, false) ? 1 : 0);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        clipboard::set_terminal_writer(counting(i % 2 == 0 ? EIO : 0));
    }
    for (std::thread& copier : copiers) {
        copier.join();
    }
    EXPECT_EQ(calls.load(), 800);
    EXPECT_EQ(copied.load(), taken.load());
    clipboard::set_terminal_writer(nullptr);
    ::setenv("PATH", saved_path.c_str(), 1);
    clipboard::take_environment_copy();
}

// What a child in a session of its own writes to a pty that is its
// controlling terminal (or, with controlling false, only open on fd 0) when
// its writer answers that no prompt runs; and whether set_text returned true.
std::pair<std::string, bool> fallback_through_a_pty(bool controlling) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string slave_name = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR | (controlling ? 0 : O_NOCTTY));
        if (slave < 0 || (controlling && ioctl(slave, TIOCSCTTY, 0) != 0)) {
            _exit(2);
        }
        ::setenv("PATH", "/nonexistent", 1);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "TMUX", "STY"}) {
            ::unsetenv(name);
        }
        clipboard::take_environment_copy();
        clipboard::set_terminal_writer(
            [](std::string_view, std::chrono::steady_clock::time_point) { return ENOTTY; });
        _exit(clipboard::set_text("back", false, false) ? 0 : 1);
    }
    std::string written;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(master, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        written.append(buffer, static_cast<std::size_t>(got > 0 ? got : 0));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
    return {written, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

TEST(TerminalClipboard, WriterWithNoPromptHandsTheSequenceBack) {
    const auto controlling = fallback_through_a_pty(true);
    EXPECT_EQ(controlling.first, "\x1b]52;c;YmFjaw==\x1b\\");
    EXPECT_TRUE(controlling.second);
    // No controlling terminal: there is nowhere to write it.
    const auto none = fallback_through_a_pty(false);
    EXPECT_EQ(none.first, "");
    EXPECT_FALSE(none.second);
}

// ---- PATH search ----

class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path) {
        EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~CurrentDirectory() { EXPECT_EQ(chdir(saved_), 0); }

private:
    char saved_[4096] = {};
};

TEST(FindInPath, SearchesEachElementInOrder) {
    TempDir dir;
    dir.file("tool", "#!/bin/sh\n", 0755);
    dir.file("plain", "", 0644);
    const std::string d = dir.path();
    struct Case {
        const char* what;
        const char* path;
        const char* name;
        bool found;
    };
    const std::string later = "/nonexistent:" + d;
    const std::string slashed = d + "/";
    const std::string trailing = "/nonexistent:";
    const std::string middle = "/nonexistent::/also-missing";
    const Case cases[] = {
        {"unset", nullptr, "tool", false},
        {"empty", "", "tool", false},
        {"empty name", d.c_str(), "", false},
        {"later element", later.c_str(), "tool", true},
        {"element ending in slash", slashed.c_str(), "tool", true},
        {"not executable", d.c_str(), "plain", false},
        {"absent tool", d.c_str(), "other", false},
        {"trailing colon means current directory", trailing.c_str(), "tool", true},
        {"empty middle element means current directory", middle.c_str(), "tool", true},
        {"directory without empty element", "/nonexistent", "tool", false},
    };
    const CurrentDirectory here(d);
    for (const auto& c : cases) {
        EXPECT_EQ(clipboard::find_in_search_path(c.path, c.name), c.found) << c.what;
    }
}

// ---- runner ----

using Args = std::vector<const char*>;

int input_status(const Args& argv, std::string_view text, clipboard::RunBounds bounds = {}) {
    return clipboard::run_with_input(argv.data(), text, bounds).status;
}

// What the clipboard takes from a capturing run: the output after status 0.
std::string captured(const Args& argv) {
    const CommandResult result = clipboard::run_capture(argv.data());
    return result.status == 0 ? result.output.joined() : std::string();
}

clipboard::RunBounds within(std::chrono::milliseconds limit) {
    clipboard::RunBounds bounds;
    bounds.limit = limit;
    return bounds;
}

Args sh(const char* script) { return {"sh", "-c", script, nullptr}; }

struct CaptureCase {
    const char* what;
    Args argv;
    int status;
    std::string output;
    std::string captured;  // what capture_output gives
};

TEST(Runner, CaptureReportsStatusAndOutput) {
    const CaptureCase cases[] = {
        {"only the null entry", {nullptr}, -1, "", ""},
        {"tool that does not exist", {"kirv-no-such-tool", nullptr}, 127, "", ""},
        {"output then status 1", sh("printf abc; exit 1"), 1, "abc", ""},
        {"nothing printed, status 0", sh("exit 0"), 0, "", ""},
        {"killed by a signal", sh("printf x; kill -9 $$"), -1, "x", ""},
        {"bytes kept unchanged", sh("printf 'a\\r\\n\\000b\\n\\n'"), 0,
         std::string("a\r\n\0b\n\n", 7), std::string("a\r\n\0b\n\n", 7)},
        {"error output not captured", sh("echo err >&2; printf out"), 0, "out", "out"},
    };
    for (const auto& c : cases) {
        const auto result = clipboard::run_capture(c.argv.data());
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.output.joined(), c.output) << c.what;
        EXPECT_EQ(captured(c.argv), c.captured) << c.what;
    }
}

// The signal is told only when the tool met it, not when ours killed it.
TEST(Runner, TellsTheSignalThatEndedTheTool) {
    clipboard::RunBounds short_bound;
    short_bound.limit = std::chrono::milliseconds(100);
    const auto killed = clipboard::run_capture(sh("kill -TERM $$").data());
    EXPECT_EQ(killed.status, -1);
    EXPECT_EQ(killed.end_signal, SIGTERM);
    EXPECT_EQ(clipboard::run_with_input(sh("kill -9 $$").data(), "x").end_signal, SIGKILL);
    EXPECT_EQ(clipboard::run_capture(sh("exit 1").data()).end_signal, 0);
    const auto ours = clipboard::run_capture(sh("exec sleep 30").data(), short_bound);
    EXPECT_TRUE(ours.timed_out);
    EXPECT_EQ(ours.end_signal, 0);
}

TEST(Runner, LongOutputArrivesWhole) {
    const auto result = clipboard::run_capture(sh("head -c 10000 /dev/zero | tr '\\0' y").data());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.joined(), std::string(10000, 'y'));
}

// Megabytes come in pieces, each ending on a whole character, so each can
// be decoded alone; together they are the output, and draining frees them.
TEST(Runner, OutputInPiecesCutsNoCharacter) {
    const std::string line = "\xC3\xA9\xE2\x82\xAC\n";  // 6 bytes: pieces end mid-line
    const auto result = clipboard::run_capture(sh("yes '\xC3\xA9\xE2\x82\xAC' | head -n 600000").data());
    ASSERT_EQ(result.status, 0);
    std::string expected;
    for (int i = 0; i < 600000; ++i) expected += line;
    std::size_t pieces = 0;
    result.output.for_each([&pieces](std::string_view piece) {
        ++pieces;
        EXPECT_TRUE(render::is_well_formed_utf8(piece)) << "piece " << pieces;
        EXPECT_LE(piece.size(), clipboard::TextPieces::piece_size);
    });
    EXPECT_EQ(pieces, 4U);
    EXPECT_EQ(result.output.size(), expected.size());
    EXPECT_EQ(result.output.joined(), expected);
}

TEST(TextPieces, DropsOneFinalLineFeedAndDrainsInOrder) {
    clipboard::TextPieces pieces;
    // A first piece filled to the end with a line feed, then an empty one,
    // as a read that meets the end of output after a full piece leaves it.
    clipboard::TextPieces::Room room = pieces.room();
    std::fill(room.data, room.data + room.size, 'a');
    room.data[room.size - 1] = '\n';
    pieces.grow(room.size);
    room = pieces.room();
    EXPECT_EQ(room.size, clipboard::TextPieces::piece_size);
    pieces.drop_final_line_feed();
    pieces.drop_final_line_feed();
    EXPECT_EQ(pieces.size(), clipboard::TextPieces::piece_size - 1);
    for (const char c : std::string("b\n\n")) {
        *pieces.room().data = c;
        pieces.grow(1);
    }
    pieces.drop_final_line_feed();
    const std::string text = pieces.take_string();
    EXPECT_EQ(text, std::string(clipboard::TextPieces::piece_size - 1, 'a') + "b\n");
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(pieces.take_string(), "");
}

struct InputCase {
    const char* what;
    Args argv;
    std::string text;
    int status;
};

TEST(Runner, InputRunReportsStatus) {
    const InputCase cases[] = {
        {"only the null entry", {nullptr}, "x", -1},
        {"tool that does not exist", {"kirv-no-such-tool", nullptr}, "x", 127},
        {"empty text gives immediate end of input", sh("test -z \"$(cat)\""), "", 0},
        {"text read whole", sh("test \"$(cat)\" = hello"), "hello", 0},
        {"exit status passed through", sh("cat >/dev/null; exit 42"), "x", 42},
        {"killed by a signal", sh("kill -9 $$"), "x", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(input_status(c.argv, c.text), c.status) << c.what;
    }
}

TEST(Runner, InputPassesNulBytesUnchanged) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    const std::string text("a\0b\r\n\xff", 6);
    const Args argv = {"sh", "-c", "cat > \"$0\"", out.c_str(), nullptr};
    EXPECT_EQ(input_status(argv, text), 0);
    EXPECT_EQ(contents_of(out), text);
}

// Points descriptor fd at a file for one scope.
class RedirectedDescriptor {
public:
    RedirectedDescriptor(int fd, const std::string& path) : fd_(fd), saved_(dup(fd)) {
        const int file = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        dup2(file, fd_);
        close(file);
    }
    ~RedirectedDescriptor() {
        dup2(saved_, fd_);
        close(saved_);
    }

private:
    int fd_;
    int saved_;
};

TEST(Runner, ToolOutputNeverReachesTheHostStreams) {
    TempDir dir;
    const std::string out = dir.path() + "/stdout";
    const std::string err = dir.path() + "/stderr";
    {
        const RedirectedDescriptor host_out(STDOUT_FILENO, out);
        const RedirectedDescriptor host_err(STDERR_FILENO, err);
        EXPECT_EQ(input_status(sh("cat; echo e >&2"), "text"), 0);
        EXPECT_EQ(clipboard::run_capture(sh("echo e >&2").data()).status, 0);
    }
    EXPECT_EQ(contents_of(out), "");
    EXPECT_EQ(contents_of(err), "");
}

// A capturing tool never reads what would reach the host: the keys typed
// at a prompt, above all.
TEST(Runner, CaptureToolReadsNothingFromTheHostsInput) {
    TempDir dir;
    const std::string in = dir.file("in", "typed");
    const RedirectedDescriptor host_in(STDIN_FILENO, in);
    EXPECT_EQ(captured(sh("cat; echo end")), "end\n");
    EXPECT_EQ(captured(sh("readlink /proc/self/fd/0")), "/dev/null\n");
}

// A daemon host may have closed its standard streams: the pipe then takes
// descriptor 0 or 1 itself and must still reach the tool there.
TEST(Runner, WorksWhenTheHostClosedItsStandardStreams) {
    const int saved_in = dup(STDIN_FILENO);
    close(STDIN_FILENO);
    const int status = input_status(sh("test \"$(cat)\" = hello"), "hello");
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    EXPECT_EQ(status, 0);

    const int saved_out = dup(STDOUT_FILENO);
    close(STDOUT_FILENO);
    const std::string output = captured(sh("printf abc"));
    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    EXPECT_EQ(output, "abc");
}

// The test binary leaves SIGPIPE at its default action, which would end the
// process if the runner let a broken pipe through.
TEST(Runner, ToolExitingBeforeReadingDoesNotKillTheHost) {
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    const std::string large(4 << 20, 'x');
    EXPECT_EQ(input_status(sh("exit 3"), large), 3);
    EXPECT_EQ(input_status(Args{"true", nullptr}, large), 0);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// ---- time limit ----

constexpr auto short_limit = std::chrono::milliseconds(300);
// Far below the 8 s the stuck stand-ins would take, far above the limit.
constexpr auto not_forever = std::chrono::seconds(3);

int pid_in(const std::string& path) {
    int pid = -1;
    std::ifstream(path) >> pid;
    return pid;
}

// A zombie passes kill(pid, 0) but has ended: only a process that still
// runs counts.
bool process_exists(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) {
        return false;
    }
    const std::string stat = contents_of("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos ||
           (stat.compare(end_of_name, 3, ") Z") != 0 && stat.compare(end_of_name, 3, ") X") != 0);
}

// Each stand-in writes the pid of the process that must be gone (the direct
// child, $$) or must live on (one left in the background, $!) to "$0".
struct StuckCase {
    const char* what;
    const char* script;
    std::string text;  // given on standard input; capture runs when empty
    std::string output;
    bool background_lives;
};

TEST(Runner, ToolStillRunningAtTheLimitIsKilledAndReapedAlone) {
    const StuckCase cases[] = {
        {"capture: prints, then waits", "echo $$ > \"$0\"; printf x; exec sleep 8", "", "x",
         false},
        {"capture: stops itself", "echo $$ > \"$0\"; printf x; kill -STOP $$", "", "x", false},
        {"capture: ends, leaving its output open in the background",
         "sleep 8 & echo $! > \"$0\"; printf x", "", "x", true},
        {"input: never reads a large text", "echo $$ > \"$0\"; exec sleep 8",
         std::string(4 << 20, 'x'), "", false},
        {"input: reads, then waits", "cat >/dev/null; echo $$ > \"$0\"; exec sleep 8", "x", "",
         false},
        {"input: leaves an owner in the background, then waits",
         "cat >/dev/null; sleep 8 & echo $! > \"$0\"; exec sleep 8", "x", "", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string pid_file = dir.path_of("pid");
        const Args argv = {"sh", "-c", c.script, pid_file.c_str(), nullptr};
        const auto started = std::chrono::steady_clock::now();
        // The keeper and the tool share our memory, errno included.
        errno = EDOM;
        const CommandResult result =
            c.text.empty() ? clipboard::run_capture(argv.data(), within(short_limit))
                           : clipboard::run_with_input(argv.data(), c.text, within(short_limit));
        EXPECT_EQ(errno, EDOM) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, short_limit + not_forever)
            << c.what;
        EXPECT_EQ(result.status, -1) << c.what;
        EXPECT_TRUE(result.timed_out) << c.what;
        EXPECT_EQ(result.output.joined(), c.output) << c.what;
        const int pid = pid_in(pid_file);
        EXPECT_EQ(process_exists(pid), c.background_lives) << c.what << " pid " << pid;
        if (c.background_lives && pid > 0) {
            kill(pid, SIGKILL);
        }
    }
}

// The bound counts the time the process ran: one stopped for longer than
// the bound (Ctrl+Z, then fg) still gets what its tool brought meanwhile.
TEST(Runner, TimeStoppedDoesNotCountAgainstTheBound) {
    const std::string self = std::to_string(getpid());
    const Args argv = {"sh", "-c", "kill -STOP $0; sleep 2; kill -CONT $0; printf landed",
                       self.c_str(), nullptr};
    const CommandResult result = clipboard::run_capture(argv.data(), within(short_limit));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.joined(), "landed");
    EXPECT_FALSE(result.timed_out);
}

// Past the output limit the run fails at once, with nothing kept.
TEST(Runner, OutputPastTheLimitFailsCleanly) {
    struct Case {
        const char* script;
        bool too_large;
        std::size_t limit = 1000;
    };
    const Case cases[] = {
        {"head -c 100000 /dev/zero", true},
        {"exec cat /dev/zero", true},
        {"head -c 1000 /dev/zero", false},
        {"head -c 1001 /dev/zero", true},
        // Past the end of the first piece.
        {"head -c 1048677 /dev/zero", false, 1048677},
        {"head -c 1048678 /dev/zero", true, 1048677},
    };
    for (const Case& c : cases) {
        clipboard::RunBounds bounds;
        bounds.output_limit = c.limit;
        const CommandResult result = clipboard::run_capture(sh(c.script).data(), bounds);
        EXPECT_EQ(result.too_large, c.too_large) << c.script;
        EXPECT_EQ(result.status, c.too_large ? -1 : 0) << c.script;
        EXPECT_EQ(result.output.size(), c.too_large ? 0U : c.limit) << c.script;
        EXPECT_FALSE(result.timed_out) << c.script;
    }
}

TEST(Runner, ToolEndingWithinTheLimitIsNotDisturbed) {
    const Args slow = sh("sleep 0.1; printf late");
    const auto result = clipboard::run_capture(slow.data(), within(short_limit));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.joined(), "late");
    EXPECT_EQ(input_status(sh("sleep 0.1; cat >/dev/null; exit 4"), "x", within(short_limit)), 4);
}

// A tool that cannot be executed is told apart from one that ran and failed.
TEST(Runner, ExecFailureNamesItsReason) {
    TempDir dir;
    const std::string plain = dir.file("plain", "#!/bin/sh\n", 0644);
    // Found and executable, but execve itself refuses them.
    const std::string not_a_program = dir.file("text", "just some text\n", 0755);
    const std::string no_interpreter = dir.file("script", "#!/nonexistent/interpreter\n", 0755);
    struct Case {
        const char* what;
        Args argv;
        int exec_error;
    };
    const Case cases[] = {
        {"not found", {"kirv-no-such-tool", nullptr}, ENOENT},
        {"not found by path", {"/nonexistent/tool", nullptr}, ENOENT},
        {"no permission", {plain.c_str(), nullptr}, EACCES},
        {"ran and exited 127", sh("exit 127"), 0},
        {"not a program the kernel can run", {not_a_program.c_str(), nullptr}, ENOEXEC},
        {"a script whose interpreter is missing", {no_interpreter.c_str(), nullptr}, ENOENT},
    };
    for (const auto& c : cases) {
        const CommandResult captured_run = clipboard::run_capture(c.argv.data());
        const CommandResult input_run = clipboard::run_with_input(c.argv.data(), "x");
        EXPECT_EQ(captured_run.status, 127) << c.what;
        EXPECT_EQ(captured_run.exec_error, c.exec_error) << c.what;
        EXPECT_EQ(input_run.status, 127) << c.what;
        EXPECT_EQ(input_run.exec_error, c.exec_error) << c.what;
    }
}

// The tool gets the copy the host took, never the live environment that
// another thread is changing meanwhile.
TEST(Runner, ToolsGetTheCopyOfTheEnvironment) {
    ::setenv("KIRV_COPIED", "before", 1);
    clipboard::take_environment_copy();
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            ::setenv(("KIRV_CHURN_" + std::to_string(i % 64)).c_str(), "x", 1);
            ::setenv("KIRV_COPIED", "after", 1);
            ::unsetenv(("KIRV_CHURN_" + std::to_string((i + 32) % 64)).c_str());
        }
    });
    int good = 0;
    for (int i = 0; i < 200; ++i) {
        good += captured(sh("printf %s \"$KIRV_COPIED\"")) == "before";
    }
    done = true;
    changer.join();
    EXPECT_EQ(good, 200);
    clipboard::take_environment_copy();
    EXPECT_EQ(captured(sh("printf %s \"$KIRV_COPIED\"")), "after");
}

// Only an entry named PATH is the search path: PATHX, PATH_EXTRA and the
// like are other variables, wherever they stand in the environment.
TEST(Runner, OnlyPathItselfIsTheSearchPath) {
    TempDir dir;
    dir.file("kirv-pathx-tool", "#!/bin/sh\nprintf wrong\n", 0755);
    const std::string path = ::getenv("PATH");
    ::unsetenv("PATH");
    for (const char* name : {"PATHX", "PATH_", "PATH2"}) ::setenv(name, dir.path().c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);  // after the others in the environment
    clipboard::take_environment_copy();
    const CommandResult lookalike = clipboard::run_capture(Args{"kirv-pathx-tool", nullptr}.data());
    const std::string found = captured(sh("printf found"));
    for (const char* name : {"PATHX", "PATH_", "PATH2"}) ::unsetenv(name);
    clipboard::take_environment_copy();
    EXPECT_EQ(lookalike.status, 127);
    EXPECT_EQ(lookalike.exec_error, ENOENT);
    EXPECT_EQ(lookalike.output.joined(), "");
    EXPECT_EQ(found, "found");
}

// A stop asked for from another thread ends the run at once, the tool killed.
TEST(Runner, StopEndsTheRunAndKillsTheTool) {
    for (const bool capture : {true, false}) {
        TempDir dir;
        const std::string pid_file = dir.path_of("pid");
        const Args argv = {"sh", "-c", "echo $$ > \"$0\"; exec sleep 8", pid_file.c_str(),
                           nullptr};
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        clipboard::RunBounds bounds;
        bounds.stop_fd = fds[0];
        std::thread stopper([&] {
            while (pid_in(pid_file) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(write(fds[1], "s", 1), 1);
        });
        const auto started = std::chrono::steady_clock::now();
        const CommandResult result = capture ? clipboard::run_capture(argv.data(), bounds)
                                             : clipboard::run_with_input(argv.data(), "", bounds);
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        EXPECT_EQ(result.status, -1);
        EXPECT_FALSE(process_exists(pid_in(pid_file)));
        close(fds[0]);
        close(fds[1]);
    }
}

// ---- hosts that handle their children themselves ----

// Sets SIGCHLD's action for one scope.
class ChildSignalAction {
public:
    ChildSignalAction(void (*handler)(int), int flags) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigaction(SIGCHLD, &action, &saved_);
    }
    ~ChildSignalAction() { sigaction(SIGCHLD, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

void ignore_signal(int) {}

// The portable runner's tool is our own child, which such a host reaps.
bool runner_keeps_status_from_reaping_hosts() { return !KIRV_PORTABLE; }

// A host that ignores SIGCHLD has its children reaped by the kernel; one that
// reaps every child itself could take the status. Either way the tool's own
// status counts, and the tool is not left ignoring its own children.
TEST(Runner, StatusSurvivesHostsThatReapTheirChildren) {
    if (!runner_keeps_status_from_reaping_hosts()) {
        GTEST_SKIP() << "the portable runner cannot keep a status that a host reaped";
    }
    struct Host {
        const char* what;
        void (*handler)(int);
        int flags;
    };
    const Host hosts[] = {
        {"SIGCHLD ignored", SIG_IGN, 0},
        {"handler with SA_NOCLDWAIT", ignore_signal, SA_NOCLDWAIT},
    };
    for (const auto& host : hosts) {
        const ChildSignalAction action(host.handler, host.flags);
        EXPECT_EQ(input_status(sh("cat >/dev/null"), "x"), 0) << host.what;
        EXPECT_EQ(input_status(sh("exit 3"), "x"), 3) << host.what;
        const auto result = clipboard::run_capture(sh("printf abc").data());
        EXPECT_EQ(result.status, 0) << host.what;
        EXPECT_EQ(result.output.joined(), "abc") << host.what;
        // Bit 17 of the mask of ignored signals is SIGCHLD.
        const auto status = clipboard::run_capture(Args{"cat", "/proc/self/status", nullptr}.data());
        const auto line = status.output.joined().find("SigIgn:");
        ASSERT_NE(line, std::string::npos);
        const auto ignored = std::stoull(status.output.joined().substr(line + 7), nullptr, 16);
        EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u) << host.what;
    }
}

// Whatever the runner, a host's choice to ignore SIGCHLD stops at the tool:
// a tool that waits for a child of its own must get that child's status.
TEST(Runner, AToolNeverInheritsAnIgnoredChildSignal) {
    for (const bool capture : {true, false}) {
        TempDir dir;
        const std::string status_file = dir.path_of("status");
        // The tool itself copies its status: a shell between would reset
        // SIGCHLD by itself and hide what the runner left.
        const Args argv = {"cp", "/proc/self/status", status_file.c_str(), nullptr};
        {
            const ChildSignalAction ignored(SIG_IGN, 0);
            if (capture) {
                clipboard::run_capture(argv.data());
            } else {
                clipboard::run_with_input(argv.data(), "x");
            }
        }
        const std::string status = contents_of(status_file);
        const auto line = status.find("SigIgn:");
        ASSERT_NE(line, std::string::npos) << (capture ? "capture" : "input");
        const auto mask = std::stoull(status.substr(line + 7), nullptr, 16);
        EXPECT_EQ(mask & (1ull << (SIGCHLD - 1)), 0u) << (capture ? "capture" : "input");
    }
}

TEST(Runner, StatusSurvivesAHostThreadReapingAnyChild) {
    if (!runner_keeps_status_from_reaping_hosts()) {
        GTEST_SKIP() << "the portable runner cannot keep a status that a host reaped";
    }
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done) {
            waitpid(-1, nullptr, WNOHANG);
        }
    });
    int good = 0;
    for (int i = 0; i < 50; ++i) {
        good += input_status(sh("exit 5"), "") == 5;
        good += captured(sh("printf t")) == "t";
    }
    done = true;
    reaper.join();
    EXPECT_EQ(good, 100);
}

#if defined(__linux__)
// Linux before 6.15 keeps no exit status for a pidfd whose process someone
// else reaped. Run where the kernel refuses the pidfd info ioctl, as there,
// hosts that ignore SIGCHLD or reap any child still see the tool's status.
void refuse_pidfd_info() {
    constexpr std::uint32_t pidfd_get_info = 0xC040FF0B;  // _IOWR(0xFF, 11, 64 bytes)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, pidfd_get_info, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(101);
    }
}

TEST(Runner, StatusSurvivesReapingHostsWithoutPidfdInfo) {
    if (!runner_keeps_status_from_reaping_hosts()) {
        GTEST_SKIP() << "the portable runner cannot keep a status that a host reaped";
    }
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        refuse_pidfd_info();
        int wrong = 0;
        const auto runs = [&wrong] {
            for (int i = 0; i < 50; ++i) {
                wrong += input_status(sh("exit 5"), "") != 5;
                wrong += captured(sh("printf t")) != "t";
            }
        };
        std::signal(SIGCHLD, SIG_IGN);
        runs();
        std::signal(SIGCHLD, SIG_DFL);
        std::atomic<bool> done{false};
        std::thread reaper([&] {
            while (!done) {
                waitpid(-1, nullptr, WNOHANG);
            }
        });
        runs();
        done = true;
        reaper.join();
        _exit(std::min(wrong, 100));
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 101) << "seccomp refused";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "runs with a wrong status";
}
#endif

#if defined(__linux__)
// In a pid namespace of its own with few pids, a host that ignores SIGCHLD
// runs a tool whose background child keeps the output open until the bound.
// Meanwhile pids are taken round until one process holds the pid the tool
// had: the bound must not kill it. 0: it lives; 1: it was killed; 2: the
// pid never came round; 3: the tool's pid was never seen.
int bound_kill_in_small_pid_space() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        return 104;
    }
    // The fewest pids the kernel allows past the reserved ones, so that a
    // slow fork (under a sanitizer, on a busy machine) still comes round.
    std::ofstream("/proc/sys/kernel/pid_max") << 330;
    std::signal(SIGCHLD, SIG_IGN);
    // Past the first 300, which the kernel never hands out again.
    for (pid_t taken = 0; taken >= 0 && taken < 310;) {
        taken = fork();
        if (taken == 0) {
            _exit(0);
        }
    }
    TempDir dir;
    const std::string pid_file = dir.path_of("pid");
    const Args argv = {"sh", "-c", "echo $$ > \"$0\"; sleep 6 & printf x", pid_file.c_str(),
                       nullptr};
    pid_t victim = -1;
    std::thread cycler([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3800);
        while (pid_in(pid_file) <= 0 && std::chrono::steady_clock::now() < until) {
        }
        const int tool = pid_in(pid_file);
        while (tool > 0 && victim < 0 && std::chrono::steady_clock::now() < until) {
            const pid_t taken = fork();
            if (taken == 0) {
                pause();
                _exit(0);
            }
            if (taken == tool) {
                victim = taken;
            } else if (taken > 0) {
                kill(taken, SIGKILL);
            }
        }
    });
    clipboard::run_capture(argv.data(), within(std::chrono::milliseconds(4000)));
    cycler.join();
    if (pid_in(pid_file) <= 0) {
        return 3;
    }
    if (victim < 0) {
        return 2;
    }
    const bool lives = process_exists(victim);
    kill(victim, SIGKILL);
    return lives ? 0 : 1;
}

TEST(Runner, BoundNeverKillsAProcessThatTookTheToolsPid) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private pid namespace";
    }
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            _exit(102);
        }
        const pid_t init = fork();
        if (init == 0) {
            _exit(bound_kill_in_small_pid_space());
        }
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 103);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    const int outcome = WEXITSTATUS(status);
    if (outcome >= 100) {
        GTEST_SKIP() << "no private pid namespace here (" << outcome << ")";
    }
    EXPECT_NE(outcome, 1) << "the bound killed a process that took the tool's pid";
    EXPECT_EQ(outcome, 0) << "the scene was not set (" << outcome << ")";
}
#endif

// Like xclip and wl-copy, the writer leaves a process in the background that
// keeps every descriptor it inherited. A pipe end of a concurrent read that
// leaked into it would keep that read from ever seeing end of output.
void kill_listed(const std::string& pid_file) {
    std::ifstream pid_list(pid_file);
    for (int pid; pid_list >> pid;) {
        kill(pid, SIGKILL);
    }
}

TEST(Runner, BackgroundWriterDoesNotHoldAConcurrentReadOpen) {
    TempDir dir;
    const std::string pids = dir.path() + "/pids";
    const Args writer = {"sh", "-c", "cat >/dev/null; sleep 30 & echo $! >> \"$0\"",
                         pids.c_str(), nullptr};
    const Args reader = sh("printf text");
    constexpr int rounds = 40;
    const auto repeat = [&](auto run_once) {
        return std::async(std::launch::async, [=] {
            int good = 0;
            for (int i = 0; i < rounds; ++i) {
                good += run_once();
            }
            return good;
        });
    };
    auto reads = repeat([&] { return captured(reader) == "text"; });
    auto writes = repeat([&] { return input_status(writer, "clip") == 0; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool finished = reads.wait_until(deadline) == std::future_status::ready &&
                          writes.wait_until(deadline) == std::future_status::ready;
    // Free a hung run so that the test fails instead of hanging.
    while (reads.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready ||
           writes.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        kill_listed(pids);
    }
    kill_listed(pids);
    EXPECT_TRUE(finished) << "a run hung on a pipe end leaked into a background process";
    EXPECT_EQ(reads.get(), rounds);
    EXPECT_EQ(writes.get(), rounds);
}

}  // namespace
