#include "clipboard/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "clipboard/clipboard.h"

extern char** environ;  // NOLINT: the process environment has no other name

namespace clipboard {

namespace {

// The copy the host took where no thread could change the environment.
// Process-wide, because the environment is: every tool of the process,
// on whatever thread it starts, gets the host's latest copy.
struct HostCopy {
    std::mutex lock;
    std::shared_ptr<const Environment> environment;
};

HostCopy& host_copy() {
    static HostCopy copy;
    return copy;
}

}  // namespace

std::shared_ptr<const Environment> Environment::of_process() {
    std::shared_ptr<Environment> copy(new Environment());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        copy->strings_.emplace_back(*entry);
    }
    for (std::string& entry : copy->strings_) {
        copy->pointers_.push_back(entry.data());
    }
    copy->pointers_.push_back(nullptr);
    return copy;
}

const char* Environment::get(std::string_view name) const {
    for (const std::string& entry : strings_) {
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            std::string_view(entry).substr(0, name.size()) == name) {
            const char* value = entry.c_str() + name.size() + 1;
            return *value == '\0' ? nullptr : value;
        }
    }
    return nullptr;
}

void take_environment_copy() {
    std::shared_ptr<const Environment> copy = Environment::of_process();
    HostCopy& host = host_copy();
    const std::lock_guard<std::mutex> hold(host.lock);
    host.environment = std::move(copy);
}

std::shared_ptr<const Environment> tool_environment() {
    HostCopy& host = host_copy();
    {
        const std::lock_guard<std::mutex> hold(host.lock);
        if (host.environment) {
            return host.environment;
        }
    }
    return Environment::of_process();
}

Located locate_in_search_path(const char* path, const char* name) {
    if (name == nullptr || *name == '\0') {
        return {"", ENOENT};
    }
    if (std::strchr(name, '/') != nullptr) {
        return access(name, X_OK) == 0 ? Located{name, 0} : Located{"", errno};
    }
    if (path == nullptr || *path == '\0') {
        return {"", ENOENT};
    }
    int error = ENOENT;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return {std::move(candidate), 0};
        }
        // A match that may not be run is the reason to give, as execvp gives it.
        if (errno == EACCES) {
            error = EACCES;
        }
        if (colon == std::string_view::npos) {
            return {"", error};
        }
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace clipboard
