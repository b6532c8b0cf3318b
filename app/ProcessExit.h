#pragma once

#include "core/update/Relaunch.h"

#include <chrono>

namespace korvalinth {

// Ends the process with status 0 when it is still running `limit` from now,
// once the log lines handed to the log file so far are written: a quit never
// waits longer than that on work it cannot cancel (a name lookup blocked in
// the system's resolver, say). With a relaunch pending, the process is
// replaced by it instead.
void exitAfter(std::chrono::milliseconds limit);

// From now on the process leaves by starting `relaunch` (with this process's
// arguments), whether main ends or the quit's backstop fires first. Main thread.
void relaunchOnExit(update::Relaunch relaunch);

// The end of main: with a relaunch pending, the process becomes the new
// program (or, failing that, the previous one) and this returns only when
// neither could start, with 1; otherwise it returns `status`. Should the
// backstop be leaving already, it waits for that.
int leaveProcess(int status);

}  // namespace korvalinth
