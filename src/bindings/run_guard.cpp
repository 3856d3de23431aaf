/*
 * Takes an engine's run lock for one call and formats memory sizes for messages.
 */
#include "run_guard.hpp"

#include <cstdio>

namespace lumovex_bindings {

std::unique_ptr<RunLock> LockForRun(Engine& engine, const char* method) {
  if (engine.runner.load() == std::this_thread::get_id())
    throw std::runtime_error(
        std::string(method) +
        ": this LumoVex object is running a fit on this thread (its callback "
        "called it again); a callback can run fits on other LumoVex objects "
        "only");
  std::unique_lock<std::mutex> lock(engine.run, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Ends with this block, so the interpreter lock is taken back only once the run lock is held.
    py::gil_scoped_release unlocked;
    lock.lock();
  }
  return std::make_unique<RunLock>(engine, std::move(lock));
}

std::string MiB(double doubles) {
  char text[32];
  // For example, 131072 doubles are 1048576 bytes and print as "1.0 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", doubles * 8.0 / (1 << 20));
  return text;
}

}  // namespace lumovex_bindings
