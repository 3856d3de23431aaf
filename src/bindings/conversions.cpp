/*
 * Carries arrays across the border between NumPy and Armadillo. Inputs go through ToFloat64, which
 * casts them and checks their number of dimensions, and then become a matrix tied to the converted
 * array, a copied vector or checked column indices. Reports and fitted results go back as dicts
 * whose arrays hold their own copies, so they stay valid when the engine runs again or is
 * destroyed.
 */
#include "conversions.hpp"

namespace lumovex_bindings {

Matrix ToMatrix(const py::array& array, const char* name) {
  Matrix result{ToFloat64<ColumnMajor>(array, name, 2, "2D"), arma::mat()};
  const auto rows = static_cast<arma::uword>(result.array.shape(0));
  const auto cols = static_cast<arma::uword>(result.array.shape(1));
  // An empty array keeps its shape, so 0 x 5 still has 5 columns, but its data pointer is not
  // used. Otherwise the matrix is built on the memory of result.array, which must therefore live
  // as long as the matrix is read.
  if (rows * cols == 0)
    result.matrix.set_size(rows, cols);
  else
    result.matrix = arma::mat(const_cast<double*>(result.array.data()), rows,
                              cols, /*copy_aux_mem=*/false, /*strict=*/true);
  return result;
}

arma::vec ToVector(const py::array& array, const char* name) {
  const auto targets = ToFloat64<DoubleArray>(array, name, 1, "1D");
  // DoubleArray asks for no memory order, so a slice such as x[::2] can arrive with gaps between
  // its values. The view follows the strides; a plain block copy would not.
  const auto view = targets.unchecked<1>();
  arma::vec vector(static_cast<arma::uword>(targets.shape(0)));
  for (arma::uword i = 0; i < vector.n_elem; ++i)
    vector[i] = view(static_cast<py::ssize_t>(i));
  return vector;
}

// No base object is passed, so pybind11 copies the values and the array does not depend on the
// vector's lifetime.
py::array_t<double> ToArray(const arma::vec& vector) {
  return py::array_t<double>(static_cast<py::ssize_t>(vector.n_elem),
                             vector.memptr());
}

py::array_t<std::int64_t> ToIndexArray(const arma::uvec& indices) {
  py::array_t<std::int64_t> array(static_cast<py::ssize_t>(indices.n_elem));
  auto view = array.mutable_unchecked<1>();
  for (arma::uword i = 0; i < indices.n_elem; ++i)
    view(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(indices[i]);
  return array;
}

// The values are checked as doubles: 3.0 passes, while -1, 2.5 and NaN are refused, NaN because it
// differs from its own floor. Duplicates and indices beyond the last column pass through here.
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

py::dict Results(const lumo_vex::LumoVex& engine) {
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
  // The strides describe column-major memory: for M = 3, the next row is 8 bytes away and the next
  // column 24.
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

}  // namespace lumovex_bindings
