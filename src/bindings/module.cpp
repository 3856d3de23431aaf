// _lumovex_bindings: converts NumPy arrays to the engine's matrix and vector
// and the engine's results to a dictionary. No maths here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "lumo_vex/lumo_vex.hpp"

namespace py = pybind11;
using lumo_vex::Likelihood;
using lumo_vex::LumoVex;

namespace {

using DoubleArray = py::array_t<double, py::array::forcecast>;

// Any numeric dtype is cast to float64; the memory layout is kept, so a
// column-major float64 basis is copied into the engine in one block.
DoubleArray ToFloat64(const py::array& array, const char* name,
                      py::ssize_t dimensions, const char* shape_word) {
  auto converted = DoubleArray::ensure(array);
  if (!converted)
    throw std::runtime_error(std::string(name) +
                             " must be convertible to float64");
  if (converted.ndim() != dimensions)
    throw std::runtime_error(std::string(name) + " must be " + shape_word);
  return converted;
}

arma::mat ToMatrix(const py::array& array, const char* name = "basis") {
  const DoubleArray basis = ToFloat64(array, name, 2, "2D");
  const auto rows = static_cast<arma::uword>(basis.shape(0));
  const auto cols = static_cast<arma::uword>(basis.shape(1));
  arma::mat matrix(rows, cols);
  if (basis.flags() & py::array::f_style) {
    if (matrix.n_elem > 0)
      std::memcpy(matrix.memptr(), basis.data(), matrix.n_elem * sizeof(double));
    return matrix;
  }
  const auto view = basis.unchecked<2>();
  for (arma::uword c = 0; c < cols; ++c)
    for (arma::uword r = 0; r < rows; ++r)
      matrix(r, c) = view(static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c));
  return matrix;
}

arma::vec ToVector(const py::array& array, const char* name = "targets") {
  const DoubleArray targets = ToFloat64(array, name, 1, "1D");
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
  result["covariance"] = py::array_t<double>({M, M}, {item, item * M},
                                             engine.covariance.memptr());
  result["relevant_idx"] = relevant_idx;
  result["alpha"] = ToArray(engine.alpha);
  result["beta"] = py::float_(engine.beta);
  result["n_iter"] = py::int_(engine.n_iter);
  result["status"] = py::int_(engine.status);
  result["log_marginal_likelihood_trace"] =
      ToArray(engine.log_marginal_likelihood_trace);
  return result;
}

py::dict Inference(LumoVex& engine, const py::array& basis_array,
                   const py::array& targets_array) {
  const arma::mat basis = ToMatrix(basis_array);
  const arma::vec targets = ToVector(targets_array);
  engine.Inference(basis, targets);
  return Results(engine);
}

py::dict InferenceFromStatistics(LumoVex& engine, const py::array& gram,
                                 const py::array& basis_targets,
                                 double targets_sum_squares,
                                 double targets_sum, std::uint64_t n_samples,
                                 const std::optional<py::array>& basis_sums) {
  const arma::mat gram_matrix = ToMatrix(gram, "gram");
  const arma::vec projections = ToVector(basis_targets, "basis_targets");
  const arma::vec sums =
      basis_sums ? ToVector(*basis_sums, "basis_sums") : arma::vec();
  engine.InferenceFromStatistics(gram_matrix, projections, targets_sum_squares,
                                 targets_sum, n_samples, sums);
  return Results(engine);
}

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
  ignored without it.

Every statistic is a sum over rows, so they can be accumulated over blocks
of rows. The run works on F + 1 rows (F + 2 with ``use_bias``) whatever N
is. The results agree with ``inference`` up to rounding, which long runs of
gains near the rounding level of a low-noise residual can amplify into a
different course. Returns the same dictionary as ``inference``. Raises
ValueError for a Bernoulli engine and for statistics of inconsistent shapes.
)";

}  // namespace

PYBIND11_MODULE(_lumovex_bindings, module) {
  module.doc() = "LumoVex core bindings: the sparse Bayesian learning engine.";

  py::enum_<Likelihood>(module, "Likelihood")
      .value("Gaussian", Likelihood::Gaussian)
      .value("Bernoulli", Likelihood::Bernoulli)
      .export_values();

  py::class_<LumoVex>(module, "LumoVex")
      .def(py::init<Likelihood, int, bool, bool, bool, bool, bool,
                    std::optional<double>>(),
           py::arg("likelihood") = Likelihood::Gaussian,
           py::arg("iterations") = 1000, py::arg("use_bias") = false,
           py::arg("verbose") = false, py::arg("prioritize_addition") = false,
           py::arg("prioritize_deletion") = true,
           py::arg("fixed_noise") = false, py::arg("noise_std") = py::none())
      .def("inference", &Inference)
      .def("inference_from_statistics", &InferenceFromStatistics,
           py::arg("gram"), py::arg("basis_targets"),
           py::arg("targets_sum_squares"), py::arg("targets_sum"),
           py::arg("n_samples"), py::arg("basis_sums") = py::none(),
           kInferenceFromStatisticsDoc + 1);
}
