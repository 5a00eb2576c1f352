/*
 * Picks which command-line tool serves clipboard writes and which serves reads. A fixed table
 * pairs each backend with its two command lines; a climb through it, once per side, stops at the
 * first rung that the platform or a named server allows and whose tool is found. The result is
 * computed once per process and then shared, and tools_of turns a chosen backend back into its
 * command lines.
 */
#include "clipboard/backend.h"

#include <memory>
#include <mutex>

#include "clipboard/environment.h"

namespace clipboard {

namespace {

constexpr const char* termux_set[] = {"termux-clipboard-set", nullptr};
constexpr const char* termux_get[] = {"termux-clipboard-get", nullptr};
constexpr const char* wl_copy[] = {"wl-copy", nullptr};
constexpr const char* wl_paste[] = {"wl-paste", nullptr};
// Without "-selection clipboard" xclip would use the primary selection, the one filled by
// selecting text. It reads stdin unless -o is given.
constexpr const char* xclip_in[] = {"xclip", "-selection", "clipboard", nullptr};
constexpr const char* xclip_out[] = {"xclip", "-selection", "clipboard", "-o", nullptr};
constexpr const char* xsel_in[] = {"xsel", "--clipboard", "--input", nullptr};
constexpr const char* xsel_out[] = {"xsel", "--clipboard", "--output", nullptr};
constexpr const char* pbcopy[] = {"pbcopy", nullptr};
constexpr const char* pbpaste[] = {"pbpaste", nullptr};
// The "-" makes tmux take the buffer from stdin instead of a file.
constexpr const char* tmux_load[] = {"tmux", "load-buffer", "-", nullptr};
constexpr const char* tmux_show[] = {"tmux", "show-buffer", nullptr};

// The ladder, in order of preference; the tmux buffer is the last resort
// among the tools. A write none of them can serve goes to the terminal's own
// clipboard (set_text), which needs no tool.
constexpr BackendTools ladder[] = {
    {Backend::Termux,
     {termux_set, "clipboard: termux-clipboard-set\n"},
     {termux_get, "clipboard: termux-clipboard-get\n"}},
    {Backend::Wayland, {wl_copy, "clipboard: wl-copy\n"}, {wl_paste, "clipboard: wl-paste\n"}},
    {Backend::Xclip, {xclip_in, "clipboard: xclip\n"}, {xclip_out, "clipboard: xclip\n"}},
    {Backend::Xsel, {xsel_in, "clipboard: xsel\n"}, {xsel_out, "clipboard: xsel\n"}},
    {Backend::Pasteboard, {pbcopy, "clipboard: pbcopy\n"}, {pbpaste, "clipboard: pbpaste\n"}},
    {Backend::Tmux,
     {tmux_load, "clipboard: tmux load-buffer\n"},
     {tmux_show, "clipboard: tmux show-buffer\n"}},
};

// Termux and macOS tools count only on their own platform, the Wayland, X
// and tmux tools only when their server is named.
bool rung_allowed(Backend backend, const platform::PlatformInfo& info, const Reachable& reach) {
    // With no default label, a compiler that checks enum switches can point out a newly added
    // backend that has no case here.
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
        case Backend::Tmux:
            return reach.tmux;
        case Backend::None:
            break;
    }
    return false;
}

Backend climb(bool write_side, const platform::PlatformInfo& info, const Reachable& reach,
              const ToolFinder& found) {
    for (const BackendTools& rung : ladder) {
        // Only the tool of the side asked for is looked up, so a rung can serve one side and be
        // passed over for the other.
        const char* tool = (write_side ? rung.write : rung.read).argv[0];
        // The cheap platform check comes first, so no search is made for a tool that could not be
        // used anyway.
        if (rung_allowed(rung.backend, info, reach) && found(tool)) {
            return rung.backend;
        }
    }
    return Backend::None;
}

}  // namespace

const BackendTools* tools_of(Backend backend) {
    for (const BackendTools& rung : ladder) {
        if (rung.backend == backend) {
            // Points into the constant table, so it stays valid for the whole run and the caller
            // must not free it.
            return &rung;
        }
    }
    return nullptr;
}

bool find_in_search_path(const char* path, const char* name) {
    return !locate_in_search_path(path, name).file.empty();
}

Backends choose_backends(const platform::PlatformInfo& info, const Reachable& reach,
                         const ToolFinder& found) {
    // The sides may differ: with both displays named, wl-copy and xclip installed but wl-paste
    // absent, writes get Wayland and reads get Xclip.
    return {climb(true, info, reach, found), climb(false, info, reach, found)};
}

const Backends& selected_backends() {
    static Backends backends;
    static std::once_flag selected;
    // Concurrent first callers wait here until the choice is complete. Afterwards backends is only
    // read, so the returned reference needs no lock. If the choice throws, the flag stays unset
    // and the next call tries again.
    std::call_once(selected, [] {
        // Held until the choice is done, since the finder below uses the path pointer obtained
        // from it.
        const std::shared_ptr<const Environment> environment = tool_environment();
        const Reachable reach{environment->get("WAYLAND_DISPLAY") != nullptr,
                              environment->get("DISPLAY") != nullptr,
                              environment->get("TMUX") != nullptr};
        const char* path = environment->get("PATH");
        backends = choose_backends(platform::detect_once(), reach, [path](const char* name) {
            return find_in_search_path(path, name);
        });
    });
    return backends;
}

}  // namespace clipboard
