#include "clipboard/backend.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace clipboard {

namespace {

struct Rung {
    Backend backend;
    const char* write_tool;
    const char* read_tool;
};

// In order of preference; the tmux buffer is the last resort.
constexpr Rung ladder[] = {
    {Backend::Termux, "termux-clipboard-set", "termux-clipboard-get"},
    {Backend::Wayland, "wl-copy", "wl-paste"},
    {Backend::Xclip, "xclip", "xclip"},
    {Backend::Xsel, "xsel", "xsel"},
    {Backend::Pasteboard, "pbcopy", "pbpaste"},
};

// Termux and macOS tools count only on their own platform.
bool rung_allowed(Backend backend, const platform::PlatformInfo& info) {
    switch (backend) {
        case Backend::Termux:
            return info.is_termux;
        case Backend::Pasteboard:
            return info.os == platform::OSType::MacOS;
        default:
            return true;
    }
}

Backend climb(bool write_side, const platform::PlatformInfo& info, bool tmux_available,
              const ToolFinder& found) {
    for (const Rung& rung : ladder) {
        const char* tool = write_side ? rung.write_tool : rung.read_tool;
        if (rung_allowed(rung.backend, info) && found(tool)) {
            return rung.backend;
        }
    }
    return tmux_available ? Backend::Tmux : Backend::None;
}

bool inside_tmux() {
    const char* tmux = std::getenv("TMUX");
    return tmux != nullptr && *tmux != '\0';
}

}  // namespace

bool find_in_search_path(const char* path, const char* name) {
    if (path == nullptr || *path == '\0' || name == nullptr || *name == '\0') {
        return false;
    }
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        const std::string candidate = dir.empty() ? std::string(name)
                                                  : std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(colon + 1);
    }
}

bool find_in_path(const char* name) { return find_in_search_path(std::getenv("PATH"), name); }

Backends choose_backends(const platform::PlatformInfo& info, bool inside_tmux,
                         const ToolFinder& found) {
    const bool tmux_available = inside_tmux && found("tmux");
    return {climb(true, info, tmux_available, found), climb(false, info, tmux_available, found)};
}

const Backends& selected_backends() {
    static Backends backends;
    static std::once_flag selected;
    std::call_once(selected, [] {
        backends = choose_backends(platform::detect_once(), inside_tmux(), find_in_path);
    });
    return backends;
}

}  // namespace clipboard
