// Ctrl+Z in raw mode: the terminal no longer turns it into SIGTSTP, so the
// editor does what the terminal would have done.
#pragma once

namespace input {

// Sends SIGTSTP to the process's group, as the terminal's suspend key does
// to the foreground job, unless it could not stop this process: SIGTSTP is
// ignored, or the group is orphaned (the kernel never stops one, as no shell
// is left to continue it).
void suspend_job();

}  // namespace input
