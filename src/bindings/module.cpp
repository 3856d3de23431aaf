// _lumovex_bindings: converts NumPy arrays to the engine's matrix and vector
// and the engine's results to a dictionary. No maths here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "lumo_vex/lumo_vex.hpp"

namespace py = pybind11;
using lumo_vex::Likelihood;
using lumo_vex::LumoVex;

namespace {

using DoubleArray = py::array_t<double, py::array::forcecast>;

// One engine object per Python object, and one run at a time on it: the lock
// covers the whole call, conversion and copy-out included, because NumPy
// releases the interpreter lock inside large copies and another thread could
// otherwise run a fit on the same object in between.
class Engine : public LumoVex {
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
std::unique_ptr<RunLock> LockForRun(Engine& engine, const char* method) {
  if (engine.runner.load() == std::this_thread::get_id())
    throw std::runtime_error(
        std::string(method) +
        ": this LumoVex object is running a fit on this thread (its callback "
        "called it again); a callback can run fits on other LumoVex objects "
        "only");
  std::unique_lock<std::mutex> lock(engine.run, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release unlocked;
    lock.lock();
  }
  return std::make_unique<RunLock>(engine, std::move(lock));
}

// Any numeric dtype is cast to float64, in the memory order Array asks for.
template <typename Array>
Array ToFloat64(const py::array& array, const char* name,
                py::ssize_t dimensions, const char* shape_word) {
  Array converted;
  try {
    converted = Array(array);
  } catch (py::error_already_set& error) {
    // Running out of memory or being interrupted is not a fault of the data.
    if (error.matches(PyExc_MemoryError) ||
        error.matches(PyExc_KeyboardInterrupt))
      throw;
    throw std::runtime_error(std::string(name) +
                             " must be convertible to float64");
  }
  if (converted.ndim() != dimensions)
    throw std::runtime_error(std::string(name) + " must be " + shape_word);
  return converted;
}

// A matrix as the engine reads it: column-major float64. Such an array is
// used in place, read-only (the engine never writes to its input), so a fit
// adds nothing to the engine's own working copy; anything else is cast or
// reordered by NumPy straight into one column-major copy.
using ColumnMajor =
    py::array_t<double, py::array::f_style | py::array::forcecast>;

struct Matrix {
  ColumnMajor array;  // owns or borrows the memory the matrix reads
  arma::mat matrix;
};

Matrix ToMatrix(const py::array& array, const char* name = "basis") {
  Matrix result{ToFloat64<ColumnMajor>(array, name, 2, "2D"), arma::mat()};
  const auto rows = static_cast<arma::uword>(result.array.shape(0));
  const auto cols = static_cast<arma::uword>(result.array.shape(1));
  if (rows * cols == 0)
    result.matrix.set_size(rows, cols);
  else
    result.matrix = arma::mat(const_cast<double*>(result.array.data()), rows,
                              cols, /*copy_aux_mem=*/false, /*strict=*/true);
  return result;
}

arma::vec ToVector(const py::array& array, const char* name = "targets") {
  const auto targets = ToFloat64<DoubleArray>(array, name, 1, "1D");
  const auto view = targets.unchecked<1>();
  arma::vec vector(static_cast<arma::uword>(targets.shape(0)));
  for (arma::uword i = 0; i < vector.n_elem; ++i)
    vector[i] = view(static_cast<py::ssize_t>(i));
  return vector;
}

py::array_t<double> ToArray(const arma::vec& vector) {
  return py::array_t<double>(static_cast<py::ssize_t>(vector.n_elem),
                             vector.memptr());
}

py::dict Report(const lumo_vex::IterationReport& report) {
  py::dict info;
  info["iteration"] = report.iteration;
  info["action"] = static_cast<int>(report.action);
  info["candidate"] = report.candidate;
  info["n_relevant"] = report.relevant;
  info["log_marginal_likelihood"] = report.log_ml;
  info["gamma_sum"] = report.gamma_sum;
  info["beta"] = report.beta;
  info["delta"] = report.delta_ml;
  info["inner_actions"] = report.inner_actions;
  return info;
}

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

std::string MiB(double doubles) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", doubles * 8.0 / (1 << 20));
  return text;
}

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

py::dict Results(const LumoVex& engine) {
  const auto M = static_cast<py::ssize_t>(engine.covariance.n_rows);
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  py::array_t<std::int64_t> relevant_idx(
      static_cast<py::ssize_t>(engine.relevant_idx.n_elem));
  auto indices = relevant_idx.mutable_unchecked<1>();
  for (arma::uword i = 0; i < engine.relevant_idx.n_elem; ++i)
    indices(static_cast<py::ssize_t>(i)) =
        static_cast<std::int64_t>(engine.relevant_idx[i]);

  py::dict result;
  result["mean"] = ToArray(engine.mean);
  result["covariance"] =
      py::array_t<double>({M, M}, {item, item * M}, engine.covariance.memptr());
  result["relevant_idx"] = relevant_idx;
  result["alpha"] = ToArray(engine.alpha);
  result["beta"] = py::float_(engine.beta);
  result["n_iter"] = py::int_(engine.n_iter);
  result["status"] = py::int_(engine.status);
  result["log_marginal_likelihood_trace"] =
      ToArray(engine.log_marginal_likelihood_trace);
  return result;
}

py::dict Inference(Engine& engine, const py::array& basis_array,
                   const py::array& targets_array, const py::object& callback) {
  const auto lock = LockForRun(engine, "inference");
  const Matrix basis = ToMatrix(basis_array);
  const arma::vec targets = ToVector(targets_array);
  const double N = static_cast<double>(basis.matrix.n_rows);
  const double K = static_cast<double>(basis.matrix.n_cols + engine.use_bias);
  const std::string sizes =
      "inference on a basis of " + std::to_string(basis.matrix.n_rows) + " x " +
      std::to_string(basis.matrix.n_cols) + " needs a working copy of it (" +
      MiB(N * K) + ") and, per selected function, a column of " +
      MiB(N + 2.0 * K) + "; fit fewer samples or candidate columns";
  const lumo_vex::OneBlasThread small(
      lumo_vex::SmallBasis(N, basis.matrix.n_cols));
  RunInterruptibly(engine, callback, sizes,
                   [&] { engine.Inference(basis.matrix, targets); });
  return Results(engine);
}

// Column indices as the engine takes them; None is no start.
arma::uvec ToIndices(const std::optional<py::array>& array, const char* name) {
  if (!array) return arma::uvec();
  const arma::vec values = ToVector(*array, name);
  // 2**64 and beyond (inf included) have no unsigned 64-bit value: the
  // conversion would make them some other column.
  if (arma::any(values < 0.0) || arma::any(values != arma::floor(values)) ||
      arma::any(values >= 18446744073709551616.0))
    throw py::value_error(std::string(name) + " must hold column indices");
  return arma::conv_to<arma::uvec>::from(values);
}

py::dict InferenceFromStatistics(Engine& engine, const py::array& gram,
                                 const py::array& basis_targets,
                                 double targets_sum_squares, double targets_sum,
                                 std::uint64_t n_samples,
                                 const std::optional<py::array>& basis_sums,
                                 const py::object& callback,
                                 const std::optional<py::array>& start_idx,
                                 const std::optional<py::array>& start_alpha) {
  const auto lock = LockForRun(engine, "inference_from_statistics");
  const Matrix gram_matrix = ToMatrix(gram, "gram");
  const arma::vec projections = ToVector(basis_targets, "basis_targets");
  const arma::vec sums =
      basis_sums ? ToVector(*basis_sums, "basis_sums") : arma::vec();
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  const double K =
      static_cast<double>(gram_matrix.matrix.n_cols + engine.use_bias + 1);
  const std::string sizes = "inference_from_statistics on a gram of " +
                            std::to_string(gram_matrix.matrix.n_rows) + " x " +
                            std::to_string(gram_matrix.matrix.n_cols) +
                            " needs a few matrices of its size plus one (" +
                            MiB(K * K) + " each); fit fewer candidate columns";
  const lumo_vex::OneBlasThread small(lumo_vex::SmallBasis(
      static_cast<double>(n_samples), gram_matrix.matrix.n_cols));
  RunInterruptibly(engine, callback, sizes, [&] {
    engine.InferenceFromStatistics(gram_matrix.matrix, projections,
                                   targets_sum_squares, targets_sum, n_samples,
                                   sums, start, start_precisions);
  });
  return Results(engine);
}

py::dict InferenceReweighted(Engine& engine, const py::array& basis_array,
                             const py::array& targets_array,
                             int outer_iterations, double tolerance,
                             const py::object& callback,
                             const std::optional<py::array>& start_idx,
                             const std::optional<py::array>& start_alpha,
                             const std::optional<py::array>& weights_array) {
  const auto lock = LockForRun(engine, "inference_reweighted");
  const Matrix basis = ToMatrix(basis_array);
  const arma::vec targets = ToVector(targets_array);
  // Weights are a setting of the fit: a wrong shape is the caller's fault.
  if (weights_array && weights_array->ndim() != 1)
    throw py::value_error("weights must be 1D");
  const arma::vec weights =
      weights_array ? ToVector(*weights_array, "weights") : arma::vec();
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  const double N = static_cast<double>(basis.matrix.n_rows);
  const double K = static_cast<double>(basis.matrix.n_cols + engine.use_bias);
  const std::string sizes =
      "inference_reweighted on a basis of " +
      std::to_string(basis.matrix.n_rows) + " x " +
      std::to_string(basis.matrix.n_cols) + " needs a working copy of it (" +
      MiB(N * K) + ") and a few matrices of its columns' inner products (" +
      MiB(K * K) + " each); fit fewer samples or candidate columns";
  RunInterruptibly(engine, callback, sizes, [&] {
    engine.InferenceReweighted(basis.matrix, targets, outer_iterations,
                               tolerance, start, start_precisions, weights);
  });
  return Results(engine);
}

// A pass over the rows as Python sees it: a dict of its kind and parameters,
// with "block_columns" the caller's columns a block must hold (None: all).
py::array_t<std::int64_t> ToIndexArray(const arma::uvec& indices) {
  py::array_t<std::int64_t> array(static_cast<py::ssize_t>(indices.n_elem));
  auto view = array.mutable_unchecked<1>();
  for (arma::uword i = 0; i < indices.n_elem; ++i)
    view(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(indices[i]);
  return array;
}

py::dict PassToDict(const lumo_vex::RowPass& pass) {
  py::dict request;
  request["kind"] = static_cast<int>(pass.kind);
  request["features"] = pass.features;
  request["scales"] = ToArray(pass.scales);
  request["used"] = ToIndexArray(pass.used);
  request["w"] = ToArray(pass.w);
  request["missing"] = ToIndexArray(pass.missing);
  request["full_gram"] = pass.full_gram;
  request["block_columns"] =
      pass.AllColumns() ? py::object(py::none())
                        : py::object(ToIndexArray(pass.BlockColumns()));
  return request;
}

arma::uvec IndicesOf(const py::dict& request, const char* key) {
  return arma::conv_to<arma::uvec>::from(
      ToVector(request[key].cast<py::array>(), key));
}

lumo_vex::RowPass DictToPass(const py::dict& request) {
  lumo_vex::RowPass pass;
  const int kind = request["kind"].cast<int>();
  if (kind < 0 || kind > static_cast<int>(lumo_vex::RowPassKind::GramColumns))
    throw py::value_error("request: unknown kind of pass " +
                          std::to_string(kind));
  pass.kind = static_cast<lumo_vex::RowPassKind>(kind);
  pass.features = request["features"].cast<arma::uword>();
  pass.scales = ToVector(request["scales"].cast<py::array>(), "scales");
  pass.used = IndicesOf(request, "used");
  pass.w = ToVector(request["w"].cast<py::array>(), "w");
  pass.missing = IndicesOf(request, "missing");
  pass.full_gram = request["full_gram"].cast<bool>();
  const arma::uword K = pass.WorkingColumns();
  const bool indexed = pass.kind != lumo_vex::RowPassKind::Lengths &&
                       pass.kind != lumo_vex::RowPassKind::Correlations;
  // Working column k < features is caller column k and column features the
  // bias: any other count of scales would read columns the block lacks.
  if (pass.kind != lumo_vex::RowPassKind::Lengths && K != pass.features &&
      K != pass.features + 1)
    throw py::value_error("request: scales has " + std::to_string(K) +
                          " entries; a pass over " +
                          std::to_string(pass.features) +
                          " features takes features or features + 1");
  if (indexed && (pass.used.is_empty() || arma::any(pass.used >= K) ||
                  arma::any(pass.missing >= K)))
    throw py::value_error("request: column indices out of range");
  if (pass.w.n_elem != pass.used.n_elem &&
      pass.kind != lumo_vex::RowPassKind::FirstFit)
    throw py::value_error("request: w and used differ in length");
  return pass;
}

using FortranArray =
    py::array_t<double, py::array::f_style | py::array::forcecast>;

py::dict SumsToDict(const lumo_vex::RowSums& sums) {
  py::dict result;
  result["scalar"] = ToArray(sums.scalar);
  result["vector"] = ToArray(sums.vector);
  result["second"] = ToArray(sums.second);
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  const auto rows = static_cast<py::ssize_t>(sums.matrix.n_rows);
  const auto cols = static_cast<py::ssize_t>(sums.matrix.n_cols);
  result["matrix"] =
      FortranArray({rows, cols}, {item, item * rows}, sums.matrix.memptr());
  return result;
}

// The memory of sums[key], which must be a writeable float64 array in
// Fortran order of `count` values, for adding into it in place.
double* SumsMemory(const py::dict& sums, const char* key, arma::uword count) {
  auto array = sums[key].cast<py::array>();
  if (!py::isinstance<py::array_t<double>>(array) ||
      !(array.flags() & py::array::f_style) || !array.writeable() ||
      static_cast<arma::uword>(array.size()) != count)
    throw py::value_error(std::string("sums[\"") + key +
                          "\"] is not the writeable float64 array of this "
                          "pass's sums");
  return static_cast<double*>(array.mutable_data());
}

// sums += the pass's terms of one block of rows; sums None starts from zero.
py::dict RowsBlock(const py::dict& request, const py::array& block_array,
                   const py::array& targets_array,
                   const py::array& weights_array, const py::object& sums) {
  const lumo_vex::RowPass pass = DictToPass(request);
  const FortranArray block =
      ToFloat64<FortranArray>(block_array, "block", 2, "2D");
  const auto targets =
      ToFloat64<DoubleArray>(targets_array, "targets", 1, "1D");
  const auto weights =
      ToFloat64<DoubleArray>(weights_array, "weights", 1, "1D");
  const auto rows = static_cast<arma::uword>(block.shape(0));
  const arma::uword columns =
      pass.AllColumns() ? pass.features : pass.BlockColumns().n_elem;
  if (static_cast<arma::uword>(block.shape(1)) != columns)
    throw py::value_error("block has " + std::to_string(block.shape(1)) +
                          " columns; this pass reads " +
                          std::to_string(columns));
  if (static_cast<arma::uword>(targets.size()) != rows ||
      static_cast<arma::uword>(weights.size()) != rows)
    throw py::value_error(
        "targets and weights need one entry per row of block");
  const DoubleArray contiguous_targets =
      py::array::ensure(targets, py::array::c_style);
  const DoubleArray contiguous_weights =
      py::array::ensure(weights, py::array::c_style);
  const lumo_vex::RowSums empty = lumo_vex::EmptySums(pass);
  const py::dict out =
      sums.is_none() ? SumsToDict(empty) : sums.cast<py::dict>();
  const lumo_vex::RowSumsView view{
      SumsMemory(out, "scalar", 1),
      SumsMemory(out, "vector", empty.vector.n_elem),
      SumsMemory(out, "second", empty.second.n_elem),
      SumsMemory(out, "matrix", empty.matrix.n_elem)};
  {
    py::gil_scoped_release unlocked;
    lumo_vex::AddRowBlock(
        pass, block.data(), rows, std::max<arma::uword>(rows, 1),
        contiguous_targets.data(), contiguous_weights.data(), view);
  }
  return out;
}

using RowMajor = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Products of at least this many terms run without the interpreter lock.
constexpr arma::uword kUnlockedMinimum = 1 << 16;

// Kernel values of the rows of points at the rows of centres: a C-ordered
// (n, d) array is the engine's d x n matrix of columns, read in place, and
// the values are written straight into the Fortran-ordered result.
py::array_t<double, py::array::f_style> RbfKernelValues(
    const py::array& points_array, const py::array& centres_array, double gamma,
    bool same_points) {
  const auto points = ToFloat64<RowMajor>(points_array, "points", 2, "2D");
  const auto centres = ToFloat64<RowMajor>(centres_array, "centres", 2, "2D");
  const auto n = static_cast<arma::uword>(points.shape(0));
  const auto k = static_cast<arma::uword>(centres.shape(0));
  const auto d = static_cast<arma::uword>(points.shape(1));
  if (static_cast<arma::uword>(centres.shape(1)) != d)
    throw py::value_error("points and centres need the same number of columns");
  py::array_t<double, py::array::f_style> values(
      {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
  if (n * k == 0) return values;
  // Releasing the interpreter lock for a few values would cost more than
  // they do, and threads that call in a loop would pass the lock among
  // themselves while a thread that needs it waits.
  std::optional<py::gil_scoped_release> unlocked;
  if (n * k * std::max<arma::uword>(d, 1) >= kUnlockedMinimum)
    unlocked.emplace();
  const arma::mat point_columns(const_cast<double*>(points.data()), d, n, false,
                                true);
  const arma::mat centre_columns(const_cast<double*>(centres.data()), d, k,
                                 false, true);
  arma::mat out(values.mutable_data(), n, k, false, true);
  lumo_vex::RbfKernel(point_columns, centre_columns, gamma, same_points, out);
  return values;
}

// Rows read through a Python callable: rows(request) returns the sums of
// the pass over every row (see reweighted_rows_block).
class CallableRows : public lumo_vex::RowSource {
 public:
  CallableRows(py::object rows, arma::uword features, bool costly)
      : rows_(std::move(rows)), features_(features), costly_(costly) {}
  arma::uword Features() const override { return features_; }
  bool CostlyPasses() const override { return costly_; }
  void Run(const lumo_vex::RowPass& pass,
           lumo_vex::RowSums& sums) const override {
    const py::object result = rows_(PassToDict(pass));
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (!py::isinstance<py::dict>(result))
      throw py::type_error("rows must return the dict of a pass's sums");
    const auto values = result.cast<py::dict>();
    Read(values, "scalar", sums.scalar);
    Read(values, "vector", sums.vector);
    Read(values, "second", sums.second);
    Read(values, "matrix", sums.matrix);
  }

 private:
  template <typename Target>
  static void Read(const py::dict& values, const char* key, Target& target) {
    if (!values.contains(key))
      throw py::value_error(std::string("rows returned no sums[\"") + key +
                            "\"]");
    const py::ssize_t dimensions = std::is_same_v<Target, arma::mat> ? 2 : 1;
    const FortranArray array =
        ToFloat64<FortranArray>(values[key].cast<py::array>(), key, dimensions,
                                dimensions == 2 ? "2D" : "1D");
    const bool fits =
        dimensions == 1
            ? static_cast<arma::uword>(array.shape(0)) == target.n_elem
            : static_cast<arma::uword>(array.shape(0)) == target.n_rows &&
                  static_cast<arma::uword>(array.shape(1)) == target.n_cols;
    if (!fits)
      throw py::value_error(std::string("rows returned sums[\"") + key +
                            "\"] of another shape than the pass's");
    if (target.n_elem > 0)
      std::memcpy(target.memptr(), array.data(),
                  target.n_elem * sizeof(double));
  }

  py::object rows_;
  arma::uword features_;
  bool costly_;
};

py::dict InferenceReweightedRows(Engine& engine, const py::object& rows,
                                 std::uint64_t n_features, int outer_iterations,
                                 double tolerance, const py::object& callback,
                                 const std::optional<py::array>& start_idx,
                                 const std::optional<py::array>& start_alpha,
                                 bool whole_gram,
                                 const std::optional<py::array>& start_mean,
                                 int start_budget, double start_gain) {
  const auto lock = LockForRun(engine, "inference_reweighted_rows");
  if (!PyCallable_Check(rows.ptr()))
    throw py::type_error("rows must be callable");
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  if (start_mean && !start_idx)
    throw py::value_error("start_mean needs start_idx and start_alpha");
  const arma::vec start_weights =
      start_mean ? ToVector(*start_mean, "start_mean") : arma::vec();
  const CallableRows source(rows, static_cast<arma::uword>(n_features),
                            whole_gram);
  const double K = static_cast<double>(n_features + engine.use_bias);
  const std::string sizes =
      "inference_reweighted_rows on " + std::to_string(n_features) +
      " columns needs a few matrices of their inner products (" + MiB(K * K) +
      " each); fit fewer candidate columns";
  RunInterruptibly(engine, callback, sizes, [&] {
    engine.InferenceReweighted(source, outer_iterations, tolerance, start,
                               start_precisions, start_weights, start_budget,
                               start_gain);
  });
  py::dict result = Results(engine);
  result["next_budget"] = py::int_(engine.next_budget);
  return result;
}

constexpr const char* kInferenceReweightedRowsDoc = R"(
``inference_reweighted`` on rows read through a callable instead of a
stored basis.

Every pass the route makes over the rows (column lengths, the first
function, each Newton step's evaluation, each outer step's weighted
problem) is one call ``rows(request)``, which returns the pass's sums over
all rows: for each block of rows it holds, the caller calls
``reweighted_rows_block(request, block, targets, weights, sums)`` and adds
up what the blocks return (blocks may be summed in any grouping, on any
machine). ``request["block_columns"]`` says which of the ``n_features``
columns a block must hold: None for all of them, or the indices of the few
a Newton step reads, so that kernel values can be computed for those
columns only. The callable is called with the interpreter lock held; an
exception it raises (KeyboardInterrupt included) abandons the run.

Parameters
----------
rows : callable
    rows(request: dict) -> dict of sums, as ``reweighted_rows_block``
    returns them.
n_features : int
    F, the columns of the rows (without the bias).
outer_iterations, tolerance, callback, start_idx, start_alpha
    As for ``inference_reweighted``. Row weights are the rows' own (the
    ``weights`` each block passes), trusted to be finite and non-negative.
whole_gram : bool, default=True, keyword-only
    Each outer step's pass also computes the whole weighted Gram matrix
    (one symmetric product over the rows). False computes its columns as
    the Gaussian run reads them, a pass for each batch, as
    ``inference_reweighted`` does: cheaper where passes are cheap.
start_mean : numpy.ndarray of shape (len(start_idx),) or None, keyword-only
    The weights of a warm start's functions on the caller's scales, from
    which its Newton search starts (zeros when None): an earlier run's
    "mean" continues it.
start_budget : int, default=0, keyword-only
    The inner actions of the first outer step; 0 for a start's 4. An
    earlier run's "next_budget" continues its schedule.
start_gain : float, default=0.0, keyword-only
    Added to the gain since the first step against which ``tolerance``
    (the engine setting) measures the latest rise: what earlier steps
    gained, for a run that continues them.

Returns
-------
dict
    As ``inference_reweighted``, with "next_budget": the inner actions the
    run's next outer step would have had. The column lengths and the first
    function's weight are sums over blocks here, so results agree with
    ``inference_reweighted`` on the same rows to rounding, not bit for bit.
)";

constexpr const char* kRbfKernelDoc = R"(
Gaussian kernel values exp(-gamma * |x - c|^2) of each row x of points at
each row c of centres.

Parameters
----------
points : numpy.ndarray, shape (n, d)
centres : numpy.ndarray, shape (k, d)
gamma : float
same_points : bool
    Whether centres are the points themselves: a point's distance to
    itself is then exactly 0.

Returns
-------
numpy.ndarray, shape (n, k), Fortran order
    The squared distance is formed as (|x|^2 + |c|^2) - 2 x.c and floored
    at 0. C-ordered float64 inputs are read without a copy; the arithmetic
    runs without the interpreter lock.
)";

constexpr const char* kRowsBlockDoc = R"(
Add one block of rows' terms of a pass of ``inference_reweighted_rows``.

Parameters
----------
request : dict
    The pass, as ``inference_reweighted_rows`` hands it to ``rows``.
block : numpy.ndarray, shape (n, C)
    The block's values in the caller's columns: all ``request["features"]``
    of them, or ``request["block_columns"]`` when that is not None.
    Fortran order is read without a copy.
targets, weights : numpy.ndarray, shape (n,)
    The block's 0/1 labels and row weights (ones for an unweighted fit).
sums : dict or None
    The sums of earlier blocks of the same pass, which this call adds to in
    place and returns; None starts from zero. Sums of different blocks
    add up key by key.

Returns
-------
dict
    "scalar" (1,), "vector", "second" and "matrix" (Fortran order), the
    arrays of the pass's sums. The arithmetic runs without the interpreter
    lock.
)";

constexpr const char* kInferenceReweightedDoc = R"(
Bernoulli fit by the reweighted route: the same fixed points as
``inference``, reached by whole Gaussian runs on weighted statistics.

At the Laplace mode of the current selection, the Gaussian problem with
rows weighted by y (1 - y), pseudo-targets and unit noise has the
Bernoulli sparsity and quality factors. Each outer step finds that mode
(Newton's method over the selected columns), forms the problem's
statistics in one pass over the rows (in blocks of rows) and runs the
Gaussian algorithm on them, from the current selection: 4 actions in the
first step and four times as many in each step after, up to
``iterations``. A step whose Laplace evidence falls is retried with a
quarter of the actions, down to the one action ``inference`` would take;
when even that falls, the run stops as converged. The weighted problem's
Gram matrix is computed column by column as the Gaussian run reads it
(the rest of it in one product once the columns read beyond the start
selection reach a sixteenth), or whole in the step's pass when its run is
likely to add that many (judged from the additions of the step before) or
the selection holds most of them; the run uses one BLAS thread, so that its
result does not depend on the thread setting.

Parameters
----------
basis, targets : numpy.ndarray
    As for ``inference``; targets are 0/1 labels.
outer_iterations : int, default=100
    The budget of outer steps; a run that reaches it reports status 1.
tolerance : float, default=1e-3
    Converged (status 0) when a step changes no selected function and no
    log precision by this much (the sequential loop stops a re-estimate
    below 1e-3 in log alpha).
callback : callable or None, keyword-only
    Called after every outer step with the dict of ``inference``, where
    "iteration" counts outer steps, "action" is 4 on the converged step and
    0 otherwise, "log_marginal_likelihood" is the Laplace evidence, "delta"
    its change and "inner_actions" the actions of the step's Gaussian run.
start_idx, start_alpha : numpy.ndarray or None, keyword-only
    Start from this selection and these prior precisions (on the caller's
    column scales; with ``use_bias`` column F is the bias) instead of one
    function.
weights : numpy.ndarray or None, keyword-only
    Row weights (N, finite, non-negative, not all zero): row n's term of
    the log-likelihood is multiplied by weights[n], so its gradient and
    curvature are too (B = diag(w y (1 - y))), and a row of weight k counts
    as k copies of it. None weights every row 1.

Returns
-------
dict
    As ``inference``: "n_iter" counts outer steps and the trace holds the
    Laplace evidence after each. The interpreter's signal handlers run
    between blocks of rows and between actions, so Ctrl-C stops a run
    promptly and leaves the object's earlier results.
)";

constexpr const char* kInferenceFromStatisticsDoc = R"(
Gaussian fit from the data's sufficient statistics.

Gives the fit that ``inference(basis, targets)`` gives, from

- ``gram``: ``basis.T @ basis``, shape (F, F);
- ``basis_targets``: ``basis.T @ targets``, shape (F,);
- ``targets_sum_squares``: ``targets @ targets``;
- ``targets_sum``: ``targets.sum()``;
- ``n_samples``: N, the number of rows;
- ``basis_sums``: ``basis.sum(axis=0)``, shape (F,); needed with
  ``use_bias`` (the column of ones joins the statistics there) and
  ignored without it;
- ``callback``: as in ``inference``;
- ``start_idx``, ``start_alpha`` (keyword-only, together): start from this
  selection (columns of ``gram``; with ``use_bias`` F is the bias, which
  joins the start when it is missing) with these prior precisions, on the
  caller's column scales (as a result dictionary's "relevant_idx" and
  "alpha"), instead of from one function.

Every statistic is a sum over rows, so they can be accumulated over blocks
of rows. The run takes every inner product with the samples from these
statistics, so its cost does not depend on N. The results agree with
``inference`` up to rounding, which long runs of gains near the rounding
level of a low-noise residual can amplify into a different course. Returns
the same dictionary as ``inference``. Raises ValueError for a Bernoulli
engine, for statistics of inconsistent shapes, for an unusable start and
for statistics that no rows can have (non-finite, an asymmetric or
indefinite gram, targets_sum_squares below the targets' projection, sums or
rank beyond n_samples), naming the argument.
)";

constexpr const char* kClassDoc =
    R"doc(Sparse Bayesian learning with the fast marginal-likelihood algorithm.

One object holds the settings of a kind of fit; every ``inference`` call runs
the algorithm afresh and returns its own results.

Parameters
----------
likelihood : Likelihood, default=Likelihood.Gaussian
    ``Gaussian`` for regression, ``Bernoulli`` for 0/1 classification
    (logistic link, Laplace approximation).
iterations : int, default=1000
    The iteration budget; a run that reaches it reports status 1.
use_bias : bool, default=False
    Append a column of ones to the basis; it is in the model from the start
    and never leaves it.
verbose : bool, default=False
    Print progress lines on the process's standard output (C level: a
    notebook does not show them; use ``callback`` there).
prioritize_addition, prioritize_deletion : bool, default=False, True
    Which kind of action wins when both are available.
fixed_noise : bool, default=False
    Keep the noise precision at ``1 / noise_std**2`` (Gaussian).
noise_std : float or None, default=None
    Noise standard deviation (Gaussian); None starts from a tenth of the
    targets' standard deviation.
tolerance : float, default=0.0
    Early stop, off at 0: the run also ends (status 2) once the log marginal
    likelihood rose, over the last ``tolerance_window`` iterations, by at
    most ``tolerance`` times its gain since the first iteration. A stop it asks
    for is deferred, like the termination test's, by an iteration that
    recomputes the state.
tolerance_window : int, default=100
    The number of iterations over which ``tolerance`` measures the rise.

Notes
-----
``alpha`` are prior precisions of the weights and ``beta`` the noise
precision: the opposite of scikit-learn's naming. One object runs one fit at
a time; calls from several threads on the same object wait for each other.
)doc";

constexpr const char* kInferenceDoc =
    R"doc(Fit ``basis`` (N x F, one candidate basis function per column) to ``targets`` (N).

Parameters
----------
basis : numpy.ndarray, shape (N, F)
    Any numeric dtype (cast to float64). A Fortran-ordered float64 array is
    read fastest.
targets : numpy.ndarray, shape (N,)
    Real values (Gaussian) or 0/1 labels (Bernoulli).
callback : callable or None, keyword-only
    Called after every iteration with a dict: "iteration", "action" (0 none,
    1 re-estimate, 2 add, 3 delete, 4 terminate, 5 termination deferred by a
    recomputation, 6 addition deferred by alignment), "candidate" (the column
    concerned), "n_relevant", "log_marginal_likelihood", "gamma_sum", "beta"
    and "delta" (the gain of the action). Returning True ends the run after
    that iteration with its results (status 3). An exception it raises
    abandons the run and propagates; the object stays usable.

Returns
-------
dict
    "mean", "covariance" (Fortran order), "relevant_idx" (ascending; with
    use_bias the bias is column F), "alpha", "beta" (NaN for Bernoulli),
    "n_iter", "status" (0 converged, 1 iteration limit, 2 the evidence
    stalled under ``tolerance``, 3 the callback returned True),
    "log_marginal_likelihood_trace" (one entry per iteration, without the
    -(N/2) log(2 pi) constant).

Raises
------
RuntimeError
    Unusable arrays (not 2-D/1-D, not convertible to float64, mismatched
    lengths), numerics (a failed factorisation), or a callback that calls
    this object again (the running fit holds it).
ValueError
    Unusable noise settings.
MemoryError, KeyboardInterrupt
    As themselves (MemoryError naming the sizes of the fit); the object keeps
    its earlier results.
)doc";

// The eight settings of the engine's constructor, then the optional early
// stop, which is off (tolerance 0) unless asked for.
std::unique_ptr<Engine> MakeEngine(Likelihood likelihood, int iterations,
                                   bool use_bias, bool verbose,
                                   bool prioritize_addition,
                                   bool prioritize_deletion, bool fixed_noise,
                                   std::optional<double> noise_std,
                                   double tolerance, int tolerance_window) {
  if (!(tolerance >= 0.0 && std::isfinite(tolerance)))
    throw py::value_error("tolerance must be finite and >= 0, got " +
                          py::repr(py::float_(tolerance)).cast<std::string>());
  if (tolerance_window < 1)
    throw py::value_error("tolerance_window must be >= 1, got " +
                          std::to_string(tolerance_window));
  auto engine = std::make_unique<Engine>(
      likelihood, iterations, use_bias, verbose, prioritize_addition,
      prioritize_deletion, fixed_noise, noise_std);
  engine->tolerance = tolerance;
  engine->tolerance_window = tolerance_window;
  return engine;
}

// OpenBLAS takes its work buffers (128 MB of address space each) on first use
// and keeps them. Taken only once the data of a large fit are in memory, a
// buffer that cannot be had makes OpenBLAS retry for ever instead of failing,
// so the process hangs where it should raise MemoryError. One threaded
// product at import takes them while memory is plentiful; every later product
// reuses them.
void TakeBlasBuffers() {
  const arma::mat square(256, 256, arma::fill::ones);
  const arma::mat product = square * square;
  const arma::vec column = square * arma::vec(256, arma::fill::ones);
}

}  // namespace

PYBIND11_MODULE(_lumovex_bindings, module) {
  TakeBlasBuffers();
  module.doc() = "LumoVex core bindings: the sparse Bayesian learning engine.";

  py::enum_<Likelihood>(module, "Likelihood",
                        "Observation model: Gaussian regression or Bernoulli "
                        "(logistic) classification.")
      // Any other value would run as Bernoulli: refuse it.
      .def(py::init([](int value) {
             if (value != static_cast<int>(Likelihood::Gaussian) &&
                 value != static_cast<int>(Likelihood::Bernoulli))
               throw py::value_error(std::to_string(value) +
                                     " is not a valid Likelihood");
             return static_cast<Likelihood>(value);
           }),
           py::arg("value"), py::prepend())
      .value("Gaussian", Likelihood::Gaussian)
      .value("Bernoulli", Likelihood::Bernoulli)
      .export_values();

  py::class_<Engine>(module, "LumoVex", kClassDoc)
      .def(py::init(&MakeEngine), py::arg("likelihood") = Likelihood::Gaussian,
           py::arg("iterations") = 1000, py::arg("use_bias") = false,
           py::arg("verbose") = false, py::arg("prioritize_addition") = false,
           py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none(),
           py::arg("tolerance") = 0.0, py::arg("tolerance_window") = 100)
      .def("inference", &Inference, py::arg("basis"), py::arg("targets"),
           py::kw_only(), py::arg("callback") = py::none(), kInferenceDoc)
      .def("inference_from_statistics", &InferenceFromStatistics,
           py::arg("gram"), py::arg("basis_targets"),
           py::arg("targets_sum_squares"), py::arg("targets_sum"),
           py::arg("n_samples"), py::arg("basis_sums") = py::none(),
           py::kw_only(), py::arg("callback") = py::none(),
           py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(), kInferenceFromStatisticsDoc + 1)
      .def("inference_reweighted", &InferenceReweighted, py::arg("basis"),
           py::arg("targets"), py::arg("outer_iterations") = 100,
           py::arg("tolerance") = 1e-3, py::kw_only(),
           py::arg("callback") = py::none(), py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(), py::arg("weights") = py::none(),
           kInferenceReweightedDoc + 1)
      .def("inference_reweighted_rows", &InferenceReweightedRows,
           py::arg("rows"), py::arg("n_features"),
           py::arg("outer_iterations") = 100, py::arg("tolerance") = 1e-3,
           py::kw_only(), py::arg("callback") = py::none(),
           py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(), py::arg("whole_gram") = true,
           py::arg("start_mean") = py::none(), py::arg("start_budget") = 0,
           py::arg("start_gain") = 0.0, kInferenceReweightedRowsDoc + 1);
  module.def("rbf_kernel", &RbfKernelValues, py::arg("points"),
             py::arg("centres"), py::arg("gamma"),
             py::arg("same_points") = false, kRbfKernelDoc + 1);
  module.def("reweighted_rows_block", &RowsBlock, py::arg("request"),
             py::arg("block"), py::arg("targets"), py::arg("weights"),
             py::arg("sums") = py::none(), kRowsBlockDoc + 1);
}
