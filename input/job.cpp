// Whether this process's job can be stopped, and stopping it.
#include "input/job.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

namespace input {

namespace {

// The parent and the group of a process, from /proc/<pid>/stat.
struct ProcessIds {
    pid_t parent = 0;
    pid_t group = 0;
};

bool read_ids(const char* pid, ProcessIds& ids) {
    std::ifstream stat(std::string("/proc/") + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name may hold any byte but comes in parentheses before
    // the fields that follow: "pid (name) state ppid pgrp ...".
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return false;
    char state = 0;
    long parent = 0;
    long group = 0;
    std::istringstream fields(line.substr(name_end + 1));
    if (!(fields >> state >> parent >> group)) return false;
    ids.parent = static_cast<pid_t>(parent);
    ids.group = static_cast<pid_t>(group);
    return true;
}

// A group is orphaned when no member has a parent in another group of the
// same session: there is no shell to continue it.
bool group_is_orphaned() {
    const pid_t group = getpgrp();
    const pid_t session = getsid(0);
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    // Without /proc the group cannot be told apart from an orphaned one:
    // doing nothing is the safe side.
    if (!proc) return true;
    while (const dirent* entry = readdir(proc.get())) {
        ProcessIds ids;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || !read_ids(entry->d_name, ids) ||
            ids.group != group) {
            continue;
        }
        if (getpgid(ids.parent) != group && getsid(ids.parent) == session) return false;
    }
    return true;
}

bool stop_ignored() {
    struct sigaction action {};
    return sigaction(SIGTSTP, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
           action.sa_handler == SIG_IGN;
}

}  // namespace

bool job_can_stop() { return !stop_ignored() && !group_is_orphaned(); }

}  // namespace input
