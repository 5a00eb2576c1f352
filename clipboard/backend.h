// The one-time choice of the clipboard tools, and the PATH search behind it.
#pragma once

#include <functional>

#include "platform/platform.h"

namespace clipboard {

enum class Backend { None, Termux, Wayland, Xclip, Xsel, Pasteboard, Tmux };

// What a backend runs for one side, and the line its debug output gives.
struct ToolCommand {
    const char* const* argv;  // the tool first, ended by a null entry
    const char* debug_line;
};

struct BackendTools {
    Backend backend;
    ToolCommand write;
    ToolCommand read;
};

// The backend's command lines; null for None, which runs nothing.
const BackendTools* tools_of(Backend backend);

struct Backends {
    Backend write_backend = Backend::None;
    Backend read_backend = Backend::None;
};

// True when an executable named name is found on the search path path.
bool find_in_search_path(const char* path, const char* name);

using ToolFinder = std::function<bool(const char* name)>;

// The servers the tool environment names: WAYLAND_DISPLAY, DISPLAY and TMUX
// set and not empty. A tool whose server is not named cannot reach a clipboard.
struct Reachable {
    bool wayland = false;
    bool x11 = false;
    bool tmux = false;
};

// The tools for both sides, given the platform, the servers the process can
// reach, and a way to tell whether a tool is installed.
Backends choose_backends(const platform::PlatformInfo& info, const Reachable& reach,
                         const ToolFinder& found);

// The choice for this process, made on the first call from the real
// platform and the tool environment with its PATH, and kept from then on.
const Backends& selected_backends();

}  // namespace clipboard
