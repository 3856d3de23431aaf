// _lumovex_bindings: the engine's entry points as Python sees them; the
// conversions, the run guard and the row protocol live beside this file, the
// docstrings in the stub (_lumovex_bindings.pyi). No maths here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding_docs.hpp"
#include "conversions.hpp"
#include "lumo_vex/lumo_vex.hpp"
#include "row_protocol.hpp"
#include "run_guard.hpp"

namespace py = pybind11;
using lumo_vex::Likelihood;
using namespace lumovex_bindings;

namespace {

// Fits from a stored basis. The other entry points keep the same order: lock, convert and check
// the arguments, run, then read the results.
py::dict Inference(Engine& engine, const py::array& basis_array,
                   const py::array& targets_array, const py::object& callback) {
  // Taken before the arrays are converted and held until the function returns, so Results reads
  // the engine under the same lock as the run that filled it.
  const auto lock = LockForRun(engine, "inference");
  const Matrix basis = ToMatrix(basis_array);
  const arma::vec targets = ToVector(targets_array);
  // Sizes are doubles so that their products cannot wrap around as integers would. With 1000 rows,
  // 20 columns and a bias, K is 21: the working copy has 21000 values and each selected function
  // adds 1000 + 42.
  const double N = static_cast<double>(basis.matrix.n_rows);
  const double K = static_cast<double>(basis.matrix.n_cols + engine.use_bias);
  const std::string sizes =
      "inference on a basis of " + std::to_string(basis.matrix.n_rows) + " x " +
      std::to_string(basis.matrix.n_cols) + " needs a working copy of it (" +
      MiB(N * K) + ") and, per selected function, a column of " +
      MiB(N + 2.0 * K) + "; fit fewer samples or candidate columns";
  // A named object, so that it lasts through the run; a temporary would be gone at the end of this
  // statement. The column count passed here leaves the bias out, unlike K.
  const lumo_vex::OneBlasThread small(
      lumo_vex::SmallBasis(N, basis.matrix.n_cols));
  // The lambda borrows basis and targets by reference, so both have to stay alive in this frame
  // until the run is over.
  RunInterruptibly(engine, callback, sizes,
                   [&] { engine.Inference(basis.matrix, targets); });
  return Results(engine);
}

// Fits from inner products alone. There are no rows to count here, so the number of samples, the
// sum of the targets and their sum of squares must come from the caller.
py::dict InferenceFromStatistics(Engine& engine, const py::array& gram,
                                 const py::array& basis_targets,
                                 double targets_sum_squares, double targets_sum,
                                 double n_samples,
                                 const std::optional<py::array>& basis_sums,
                                 const py::object& callback,
                                 const std::optional<py::array>& start_idx,
                                 const std::optional<py::array>& start_alpha) {
  const auto lock = LockForRun(engine, "inference_from_statistics");
  const Matrix gram_matrix = ToMatrix(gram, "gram");
  const arma::vec projections = ToVector(basis_targets, "basis_targets");
  // Missing sums are passed on as an empty vector, as are a missing start and its precisions
  // below.
  const arma::vec sums =
      basis_sums ? ToVector(*basis_sums, "basis_sums") : arma::vec();
  // Indices and precisions describe one start between them, so either both are given or neither. A
  // lone one raises ValueError before the engine is touched.
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  // One more than the columns and the bias, to match "its size plus one" in the message: 50
  // columns with a bias give K = 52, so 2704 values per matrix.
  const double K =
      static_cast<double>(gram_matrix.matrix.n_cols + engine.use_bias + 1);
  const std::string sizes = "inference_from_statistics on a gram of " +
                            std::to_string(gram_matrix.matrix.n_rows) + " x " +
                            std::to_string(gram_matrix.matrix.n_cols) +
                            " needs a few matrices of its size plus one (" +
                            MiB(K * K) + " each); fit fewer candidate columns";
  // The sample count comes from the argument, because the gram's row count is its number of
  // columns, not of samples.
  const lumo_vex::OneBlasThread small(
      lumo_vex::SmallBasis(n_samples, gram_matrix.matrix.n_cols));
  RunInterruptibly(engine, callback, sizes, [&] {
    engine.InferenceFromStatistics(gram_matrix.matrix, projections,
                                   targets_sum_squares, targets_sum, n_samples,
                                   sums, start, start_precisions);
  });
  return Results(engine);
}

// The tolerance and outer_iterations here belong to this call and are handed to the engine as
// arguments; the engine's own tolerance, set in MakeEngine, is left as it is.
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
  // A wrong number of dimensions has already raised ValueError above; ToVector's own check would
  // have raised RuntimeError. Without weights the engine gets an empty vector.
  const arma::vec weights =
      weights_array ? ToVector(*weights_array, "weights") : arma::vec();
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  // For 1000 rows and 20 columns with a bias, the message counts 21000 values for the working copy
  // and 441 for each matrix of inner products.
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

// Products of at least this many terms run without the interpreter lock.
constexpr arma::uword kUnlockedMinimum = 1 << 16;

// Kernel values of the rows of points at the rows of centres: a C-ordered
// (n, d) array is the engine's d x n matrix of columns, read in place, and
// the values are written straight into the Fortran-ordered result.
py::array_t<double, py::array::f_style> RbfKernelValues(
    const py::array& points_array, const py::array& centres_array, double gamma,
    bool same_points) {
  // An array that is already C-ordered float64 is borrowed, and anything else is converted into a
  // new one. Either way these two locals keep alive the memory that the matrices below read.
  const auto points = ToFloat64<RowMajor>(points_array, "points", 2, "2D");
  const auto centres = ToFloat64<RowMajor>(centres_array, "centres", 2, "2D");
  const auto n = static_cast<arma::uword>(points.shape(0));
  const auto k = static_cast<arma::uword>(centres.shape(0));
  const auto d = static_cast<arma::uword>(points.shape(1));
  // Both matrices below are laid out with d rows, so centres of another width would be read across
  // their row boundaries.
  if (static_cast<arma::uword>(centres.shape(1)) != d)
    throw py::value_error("points and centres need the same number of columns");
  // Creating a Python array needs the interpreter lock, so the result is allocated before the lock
  // may be released.
  py::array_t<double, py::array::f_style> values(
      {static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(k)});
  if (n * k == 0) return values;
  // Releasing the interpreter lock for a few values would cost more than
  // they do, and threads that call in a loop would pass the lock among
  // themselves while a thread that needs it waits.
  std::optional<py::gil_scoped_release> unlocked;
  // Counting at least one term per value keeps n * k in the estimate when d is 0. For example, 256
  // x 256 values in one dimension make 65536 terms and just reach the limit, while 100 x 100 in
  // three make 30000 and keep the lock.
  if (n * k * std::max<arma::uword>(d, 1) >= kUnlockedMinimum)
    unlocked.emplace();
  // The Armadillo constructor that uses memory in place takes a non-const pointer, hence the cast;
  // the matrix itself is const, so the caller's data are not written. From here to the return the
  // lock may be released, so no Python object may be created or have its reference count changed.
  const arma::mat point_columns(const_cast<double*>(points.data()), d, n, false,
                                true);
  const arma::mat centre_columns(const_cast<double*>(centres.data()), d, k,
                                 false, true);
  // The last argument binds out to the array's memory for good. Were it free to resize, it could
  // move to memory of its own and leave the returned values unfilled.
  arma::mat out(values.mutable_data(), n, k, false, true);
  lumo_vex::RbfKernel(point_columns, centre_columns, gamma, same_points, out);
  // Locals are destroyed in reverse order, so unlocked goes before the arrays and the interpreter
  // lock is held again when their references are dropped.
  return values;
}

// Fits without a stored basis: the engine asks the source for sums over the rows, one RowPass at a
// time, and the source gets them through the Python callable.
py::dict InferenceReweightedRows(Engine& engine, const py::object& rows,
                                 std::uint64_t n_features, int outer_iterations,
                                 double tolerance, const py::object& callback,
                                 const std::optional<py::array>& start_idx,
                                 const std::optional<py::array>& start_alpha,
                                 bool whole_gram,
                                 const std::optional<py::array>& start_mean,
                                 int start_budget, double start_gain) {
  const auto lock = LockForRun(engine, "inference_reweighted_rows");
  // Checked here so that a wrong argument raises TypeError at once, not in the middle of a run
  // when the first pass calls it.
  if (!PyCallable_Check(rows.ptr()))
    throw py::type_error("rows must be callable");
  if (start_idx.has_value() != start_alpha.has_value())
    throw py::value_error("start_idx and start_alpha go together");
  const arma::uvec start = ToIndices(start_idx, "start_idx");
  const arma::vec start_precisions =
      start_alpha ? ToVector(*start_alpha, "start_alpha") : arma::vec();
  // Testing start_idx is enough, since the check above has made sure that start_alpha is present
  // whenever it is.
  if (start_mean && !start_idx)
    throw py::value_error("start_mean needs start_idx and start_alpha");
  const arma::vec start_weights =
      start_mean ? ToVector(*start_mean, "start_mean") : arma::vec();
  // Declared outside the lambda because the engine takes it by reference and uses it for the whole
  // run.
  const CallableRows source(rows, static_cast<arma::uword>(n_features),
                            whole_gram);
  // The row count is unknown here, so the message covers the matrices of inner products only: 400
  // columns with a bias give 401 x 401 = 160801 values each.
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
  // This route adds next_budget to the common results; it is read from the engine while the lock
  // is still held.
  py::dict result = Results(engine);
  result["next_budget"] = py::int_(engine.next_budget);
  return result;
}

// The eight settings of the engine's constructor, then the optional early
// stop, which is off (tolerance 0) unless asked for.
std::unique_ptr<Engine> MakeEngine(Likelihood likelihood, int iterations,
                                   bool use_bias, bool verbose,
                                   bool prioritize_addition,
                                   bool prioritize_deletion, bool fixed_noise,
                                   std::optional<double> noise_std,
                                   double tolerance, int tolerance_window) {
  // Written as a negated condition so that NaN is refused as well: it fails every comparison, and
  // a plain test for tolerance < 0 would let it through. Zero passes, and infinity does not.
  if (!(tolerance >= 0.0 && std::isfinite(tolerance)))
    throw py::value_error("tolerance must be finite and >= 0, got " +
                          py::repr(py::float_(tolerance)).cast<std::string>());
  if (tolerance_window < 1)
    throw py::value_error("tolerance_window must be >= 1, got " +
                          std::to_string(tolerance_window));
  auto engine = std::make_unique<Engine>(
      likelihood, iterations, use_bias, verbose, prioritize_addition,
      prioritize_deletion, fixed_noise, noise_std);
  // These two are not constructor arguments, so they are set afterwards, once both have passed the
  // checks above.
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
  // Armadillo products are lazy expressions, computed when assigned to a matrix or vector. The
  // named results, though never read, are what makes the multiplications happen.
  const arma::mat square(256, 256, arma::fill::ones);
  const arma::mat product = square * square;
  // A matrix times a vector goes through a different BLAS routine from a matrix times a matrix, so
  // both are run.
  const arma::vec column = square * arma::vec(256, arma::fill::ones);
}

}  // namespace

PYBIND11_MODULE(_lumovex_bindings, module) {
  // Comes first in the import, before anything is registered and before a caller can reach the
  // engine through this module.
  TakeBlasBuffers();
  module.doc() = binding_docs::kModule;

  // Must be registered before the class below: its constructor's default Likelihood::Gaussian is
  // turned into a Python object during the import, which fails for an unknown type.
  py::enum_<Likelihood>(module, "Likelihood", binding_docs::kLikelihood)
      // A value of no likelihood is refused.
      .def(py::init([](int value) {
             // A range test, which relies on Gaussian and Poisson being the lowest and highest
             // values with no gaps between. A likelihood added outside that range would be refused
             // until the bounds are changed.
             if (value < static_cast<int>(Likelihood::Gaussian) ||
                 value > static_cast<int>(Likelihood::Poisson))
               throw py::value_error(std::to_string(value) +
                                     " is not a valid Likelihood");
             // The enum wrapper has an integer constructor of its own that does not check the
             // value. Prepending puts this one ahead of it, and the ValueError ends the call
             // instead of falling through to the other.
             return static_cast<Likelihood>(value);
           }),
           py::arg("value"), py::prepend())
      .value("Gaussian", Likelihood::Gaussian)
      .value("Bernoulli", Likelihood::Bernoulli)
      .value("Poisson", Likelihood::Poisson)
      .export_values();

  // Each py::arg is matched to a C++ parameter by position, not by name, so a parameter that is
  // added or moved must change in both places. Swapping two flags of the same type would still
  // compile. None for an optional argument arrives as an empty std::optional, through the
  // converters of pybind11/stl.h.
  py::class_<Engine>(module, "LumoVex", binding_docs::kLumoVex)
      .def(py::init(&MakeEngine), py::arg("likelihood") = Likelihood::Gaussian,
           py::arg("iterations") = 1000, py::arg("use_bias") = false,
           py::arg("verbose") = false, py::arg("prioritize_addition") = false,
           py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none(),
           py::arg("tolerance") = 0.0, py::arg("tolerance_window") = 100)
      .def("inference", &Inference, py::arg("basis"), py::arg("targets"),
           py::kw_only(), py::arg("callback") = py::none(),
           binding_docs::kInference)
      .def("inference_from_statistics", &InferenceFromStatistics,
           py::arg("gram"), py::arg("basis_targets"),
           py::arg("targets_sum_squares"), py::arg("targets_sum"),
           py::arg("n_samples"), py::arg("basis_sums") = py::none(),
           py::kw_only(), py::arg("callback") = py::none(),
           py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(),
           binding_docs::kInferenceFromStatistics)
      .def("inference_reweighted", &InferenceReweighted, py::arg("basis"),
           py::arg("targets"), py::arg("outer_iterations") = 100,
           py::arg("tolerance") = 1e-3, py::kw_only(),
           py::arg("callback") = py::none(), py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(), py::arg("weights") = py::none(),
           binding_docs::kInferenceReweighted)
      .def("inference_reweighted_rows", &InferenceReweightedRows,
           py::arg("rows"), py::arg("n_features"),
           py::arg("outer_iterations") = 100, py::arg("tolerance") = 1e-3,
           py::kw_only(), py::arg("callback") = py::none(),
           py::arg("start_idx") = py::none(),
           py::arg("start_alpha") = py::none(), py::arg("whole_gram") = true,
           py::arg("start_mean") = py::none(), py::arg("start_budget") = 0,
           py::arg("start_gain") = 0.0, binding_docs::kInferenceReweightedRows);
  // This function and the next belong to the module and take no engine, so code that only holds
  // rows can call them without setting up a fit.
  module.def("rbf_kernel", &RbfKernelValues, py::arg("points"),
             py::arg("centres"), py::arg("gamma"),
             py::arg("same_points") = false, binding_docs::kRbfKernel);
  module.def("reweighted_rows_block", &RowsBlock, py::arg("request"),
             py::arg("block"), py::arg("targets"), py::arg("weights"),
             py::arg("sums") = py::none(), binding_docs::kReweightedRowsBlock);
}
