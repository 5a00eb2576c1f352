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

// Termux and macOS tools count only on their own platform, the Wayland and
// X tools only when their server is named.
bool rung_allowed(Backend backend, const platform::PlatformInfo& info, const Reachable& reach) {
    switch (backend) {
        case Backend::Termux:
            return info.is_termux;
        case Backend::Wayland:
            return reach.wayland;
        case Backend::Xclip:
        case Backend::Xsel:
            return reach.x11;
        case Backend::Pasteboard:
            return info.os == platform::OSType::MacOS;
        default:
            return true;
    }
}

Backend climb(bool write_side, const platform::PlatformInfo& info, const Reachable& reach,
              bool tmux_available, const ToolFinder& found) {
    for (const Rung& rung : ladder) {
        const char* tool = write_side ? rung.write_tool : rung.read_tool;
        if (rung_allowed(rung.backend, info, reach) && found(tool)) {
            return rung.backend;
        }
    }
    return tmux_available ? Backend::Tmux : Backend::None;
}

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

Reachable reachable_from_environment() {
    return {named("WAYLAND_DISPLAY"), named("DISPLAY"), named("TMUX")};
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

Backends choose_backends(const platform::PlatformInfo& info, const Reachable& reach,
                         const ToolFinder& found) {
    const bool tmux_available = reach.tmux && found("tmux");
    return {climb(true, info, reach, tmux_available, found),
            climb(false, info, reach, tmux_available, found)};
}

const Backends& selected_backends() {
    static Backends backends;
    static std::once_flag selected;
    std::call_once(selected, [] {
        backends = choose_backends(platform::detect_once(), reachable_from_environment(),
                                   find_in_path);
    });
    return backends;
}

}  // namespace clipboard
