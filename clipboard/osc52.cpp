/*
 * Builds the bytes that set the terminal's clipboard and sends bytes to a descriptor under a
 * deadline. osc52_sequence encodes the text with base64_encode and, inside screen, has
 * screen_passthrough cut and wrap the result. open_controlling_terminal and write_all_before are
 * the sending half; closing the descriptor is left to the caller.
 */
#include "clipboard/osc52.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace clipboard {

namespace {

constexpr std::string_view screen_open = "\x1bP";
constexpr std::string_view screen_close = "\x1b\\";

int poll_timeout(std::chrono::steady_clock::duration left) {
    // Rounded up, so that a wait never ends just short of the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The cap keeps a far deadline from overflowing poll's int; write_all_before then waits again.
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(base64_size(bytes.size()));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Widened through unsigned char, or a byte from 0x80 up could turn negative and spoil the
        // bits above it. "Man" is 0x4D616E, whose six-bit parts 19, 22, 5 and 46 give "TWFu".
        const auto group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (const int shift : {18, 12, 6, 0}) {
            out.push_back(digits[group >> shift & 0x3F]);
        }
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over gives two digits and two pads: "M" becomes "TQ==".
    if (rest > 0) {
        auto group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(digits[group >> 18 & 0x3F]);
        out.push_back(digits[group >> 12 & 0x3F]);
        out.push_back(rest == 2 ? digits[group >> 6 & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::string osc52_sequence(std::string_view text, bool inside_screen) {
    std::string sequence = "\x1b]52;c;" + base64_encode(text);
    if (!inside_screen) {
        return sequence + "\x1b\\";
    }
    sequence.push_back('\a');
    return screen_passthrough(sequence);
}

std::string screen_passthrough(std::string_view sequence) {
    // 768 - 2 - 2 leaves 764 bytes a piece: a sequence of 1000 goes out as 764 and 236.
    const std::size_t piece = screen_string_limit - screen_open.size() - screen_close.size();
    std::string out;
    for (std::size_t at = 0; at < sequence.size(); at += piece) {
        out += screen_open;
        out += sequence.substr(at, piece);
        out += screen_close;
    }
    return out;
}

int open_controlling_terminal() {
    // write_all_before relies on O_NONBLOCK: a blocking write could outlast its deadline.
    return open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

int write_all_before(int fd, std::string_view bytes,
                     std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        // Tested only after a write that took nothing, so even a deadline already past gets one
        // try. On a timeout, part of the bytes may have gone out.
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return ETIMEDOUT;
        }
        // A hang-up or an error shows in the next write's errno.
        struct pollfd p {fd, POLLOUT, 0};
        if (poll(&p, 1, poll_timeout(left)) < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace clipboard
