#include "clipboard/clipboard.h"

#include <cstdio>

#include "clipboard/backend.h"
#include "clipboard/runner.h"

namespace clipboard {

namespace {

// One backend's fixed command lines and the names its debug lines give.
struct Commands {
    const char* const* write_argv;
    const char* const* read_argv;
    const char* write_line;
    const char* read_line;
};

constexpr const char* termux_set[] = {"termux-clipboard-set", nullptr};
constexpr const char* termux_get[] = {"termux-clipboard-get", nullptr};
constexpr const char* wl_copy[] = {"wl-copy", nullptr};
constexpr const char* wl_paste[] = {"wl-paste", nullptr};
constexpr const char* xclip_in[] = {"xclip", "-selection", "clipboard", nullptr};
constexpr const char* xclip_out[] = {"xclip", "-selection", "clipboard", "-o", nullptr};
constexpr const char* xsel_in[] = {"xsel", "--clipboard", "--input", nullptr};
constexpr const char* xsel_out[] = {"xsel", "--clipboard", "--output", nullptr};
constexpr const char* pbcopy[] = {"pbcopy", nullptr};
constexpr const char* pbpaste[] = {"pbpaste", nullptr};
constexpr const char* tmux_load[] = {"tmux", "load-buffer", "-", nullptr};
constexpr const char* tmux_show[] = {"tmux", "show-buffer", nullptr};

// Null for None, which runs nothing.
const Commands* commands_of(Backend backend) {
    static constexpr Commands termux{termux_set, termux_get, "clipboard: termux-clipboard-set\n",
                                     "clipboard: termux-clipboard-get\n"};
    static constexpr Commands wayland{wl_copy, wl_paste, "clipboard: wl-copy\n",
                                      "clipboard: wl-paste\n"};
    static constexpr Commands xclip{xclip_in, xclip_out, "clipboard: xclip\n",
                                    "clipboard: xclip\n"};
    static constexpr Commands xsel{xsel_in, xsel_out, "clipboard: xsel\n", "clipboard: xsel\n"};
    static constexpr Commands pasteboard{pbcopy, pbpaste, "clipboard: pbcopy\n",
                                         "clipboard: pbpaste\n"};
    static constexpr Commands tmux{tmux_load, tmux_show, "clipboard: tmux load-buffer\n",
                                   "clipboard: tmux show-buffer\n"};
    switch (backend) {
        case Backend::Termux:
            return &termux;
        case Backend::Wayland:
            return &wayland;
        case Backend::Xclip:
            return &xclip;
        case Backend::Xsel:
            return &xsel;
        case Backend::Pasteboard:
            return &pasteboard;
        case Backend::Tmux:
            return &tmux;
        case Backend::None:
            break;
    }
    return nullptr;
}

void report(bool wanted, const char* line) {
    if (wanted) {
        static_cast<void>(std::fputs(line, stderr));  // a lost diagnostic has nowhere else to go
    }
}

void drop_final_line_feed(std::string& text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
}

}  // namespace

bool set_text(std::string_view text, bool warn_tty, bool debug) {
    const Backend backend = selected_backends().write_backend;
    const Commands* commands = commands_of(backend);
    if (commands == nullptr || run_with_input(commands->write_argv, text) != 0) {
        report(debug, "clipboard: set failed\n");
        return false;
    }
    report(debug, commands->write_line);
    report(warn_tty && backend == Backend::Tmux, "clipboard: set via tmux buffer\n");
    return true;
}

std::string get_text(bool warn_tty, bool debug) {
    const Backend backend = selected_backends().read_backend;
    const Commands* commands = commands_of(backend);
    std::string text = commands == nullptr ? std::string() : capture_output(commands->read_argv);
    if (text.empty()) {
        report(debug, "clipboard: get failed\n");
        return text;
    }
    report(debug, commands->read_line);
    report(warn_tty && backend == Backend::Tmux, "clipboard: read via tmux buffer\n");
    drop_final_line_feed(text);
    return text;
}

bool can_get_text() { return selected_backends().read_backend != Backend::None; }

}  // namespace clipboard
