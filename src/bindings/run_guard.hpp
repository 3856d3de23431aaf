// What surrounds every run from Python: one run at a time per object, Ctrl-C
// and the callback between iterations, Armadillo's warnings, and
// out-of-memory messages that name the fit.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "conversions.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumovex_bindings {

// One engine object per Python object, and one run at a time on it: the lock
// covers the whole call, conversion and copy-out included, because NumPy
// releases the interpreter lock inside large copies and another thread could
// otherwise run a fit on the same object in between.
class Engine : public lumo_vex::LumoVex {
 public:
  using LumoVex::LumoVex;
  std::mutex run;
  // The thread whose run holds `run`: a callback calls back on that thread,
  // and waiting there for the lock would wait for ever.
  std::atomic<std::thread::id> runner{};
};

// The object's lock for one call, and the record of the thread that holds it.
class RunLock {
 public:
  RunLock(Engine& engine, std::unique_lock<std::mutex> lock)
      : engine_(engine), lock_(std::move(lock)) {
    engine_.runner.store(std::this_thread::get_id());
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { engine_.runner.store(std::thread::id()); }

 private:
  Engine& engine_;
  std::unique_lock<std::mutex> lock_;
};

// Waits for the object without holding the interpreter lock, so that the
// thread holding the object can take the interpreter lock back and finish.
// A call from the run's own thread (its callback) could never get the lock,
// so it is refused instead.
std::unique_ptr<RunLock> LockForRun(Engine& engine, const char* method);

// Armadillo writes its warnings (a singular system solved approximately, a
// failed decomposition the engine then reports itself) to its own error
// stream, which is process-wide. Runs from Python hold the interpreter lock
// throughout, so that stream can be set per run here: silent unless the run
// is verbose, as the engine's own lines are.
class ArmadilloWarnings {
 public:
  explicit ArmadilloWarnings(bool shown) : previous_(arma::get_cerr_stream()) {
    arma::set_cerr_stream(shown ? std::cerr : silent_);
  }
  ArmadilloWarnings(const ArmadilloWarnings&) = delete;
  ArmadilloWarnings& operator=(const ArmadilloWarnings&) = delete;
  ~ArmadilloWarnings() { arma::set_cerr_stream(previous_); }

 private:
  std::ostream& previous_;
  std::ostream silent_{nullptr};  // no buffer: everything written is dropped
};

// doubles as MiB, for out-of-memory messages.
std::string MiB(double doubles);

// Ctrl-C reaches Python only when the interpreter gets to run its signal
// handlers, so a long run asks for them after every iteration. The Python
// exception they raise, or one raised by the callback, unwinds the engine
// and surfaces unchanged; the object keeps its earlier results. Running out
// of memory says which fit did not fit: `sizes` describes it.
template <typename Run>
void RunInterruptibly(Engine& engine, const py::object& callback,
                      const std::string& sizes, Run&& run) {
  if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
    throw py::type_error("callback must be callable or None");
  engine.iteration_hook = [&callback,
                           &engine](const lumo_vex::IterationReport& report) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // True itself, not any true value: a callback that returns something
    // by accident keeps the run going.
    if (!callback.is_none() && callback(Report(report)).ptr() == Py_True)
      engine.RequestStop();
  };
  engine.interrupt_hook = [] {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  struct ClearHook {
    Engine& engine;
    ~ClearHook() {
      engine.iteration_hook = nullptr;
      engine.interrupt_hook = nullptr;
    }
  } clear{engine};
  const ArmadilloWarnings warnings(engine.verbose);
  try {
    run();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, ("out of memory: " + sizes).c_str());
    throw py::error_already_set();
  }
}

}  // namespace lumovex_bindings
