// Ctrl+Z in raw mode: the terminal no longer turns it into SIGTSTP, so the
// editor does what the terminal would have done.
#pragma once

namespace input {

// Whether SIGTSTP sent to the process's group, as the terminal's suspend key
// sends it to the foreground job, would stop this process: not when SIGTSTP
// is ignored, or the group is orphaned (the kernel never stops one, as no
// shell is left to continue it).
bool job_can_stop();

}  // namespace input
