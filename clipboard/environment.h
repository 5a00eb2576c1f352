// The environment a tool runs with, and the PATH search that finds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace clipboard {

// A copy of the process environment. A tool's child must never read the
// live environ: another thread may be changing it meanwhile.
class Environment {
public:
    // The process environment as it is now.
    static std::shared_ptr<const Environment> of_process();

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The value of name, null when it is unset or empty.
    const char* get(std::string_view name) const;
    // The entries as execve takes them, ended by a null entry.
    char* const* entries() const { return pointers_.data(); }

private:
    Environment() = default;
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// The copy that tools started from now on get: the one the host took last
// (see take_environment_copy), else a copy made now.
std::shared_ptr<const Environment> tool_environment();

// Where name is found on the search path: the file to execute, or "" with
// error saying why not (ENOENT, or EACCES when a match is not executable).
// A name with a slash is taken as it is.
struct Located {
    std::string file;
    int error = 0;
};
Located locate_in_search_path(const char* path, const char* name);

}  // namespace clipboard
