#pragma once
// Whether a process still runs, asked by its id. The core's sweeps of what an ended
// writer left behind ask it, so it is built into the core's library (see CMakeLists.txt).

#include <cstdint>

namespace cvh::platform {

// True while the process with this id runs, this one included, and for a process that
// runs but may not be looked at (another user's). An id no process can have answers false.
bool process_running(std::uint64_t id);

}  // namespace cvh::platform
