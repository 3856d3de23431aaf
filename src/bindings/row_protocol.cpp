/*
 * Turns a pass over rows and its sums into Python dicts and back, and adds one block of rows to
 * such sums. A request dict made from a pass comes back with a block of data; the pass is rebuilt
 * from it, the arrays are checked against the pass, and the terms go straight into the arrays of
 * the sums dict. That dict carries the state between blocks: None starts it, and the returned dict
 * continues it. All size checks precede the summing, which works on raw pointers.
 */
#include "row_protocol.hpp"

#include <algorithm>
#include <string>

namespace lumovex_bindings {

py::dict PassToDict(const lumo_vex::RowPass& pass) {
  py::dict request;
  request["kind"] = static_cast<int>(pass.kind);
  request["likelihood"] = pass.likelihood;
  request["features"] = pass.features;
  request["scales"] = ToArray(pass.scales);
  request["used"] = ToIndexArray(pass.used);
  request["w"] = ToArray(pass.w);
  request["missing"] = ToIndexArray(pass.missing);
  request["full_gram"] = pass.full_gram;
  // Informs the caller only: DictToPass does not read this entry, and RowsBlock derives the
  // columns again from the rebuilt pass. Both arms are wrapped as py::object to give the
  // conditional one type.
  request["block_columns"] =
      pass.AllColumns() ? py::object(py::none())
                        : py::object(ToIndexArray(pass.BlockColumns()));
  return request;
}

// Negative, fractional or huge entries would become some other column.
arma::uvec IndicesOf(const py::dict& request, const char* key) {
  return ToIndices(request[key].cast<py::array>(), key);
}

// Needs each key that PassToDict writes except "block_columns"; a key that is absent raises
// KeyError.
lumo_vex::RowPass DictToPass(const py::dict& request) {
  lumo_vex::RowPass pass;
  const int kind = request["kind"].cast<int>();
  // Checked as an integer before the cast to the enum. GramColumns is the upper bound, so a kind
  // numbered after it would be refused here.
  if (kind < 0 || kind > static_cast<int>(lumo_vex::RowPassKind::GramColumns))
    throw py::value_error("request: unknown kind of pass " +
                          std::to_string(kind));
  pass.kind = static_cast<lumo_vex::RowPassKind>(kind);
  // Only the likelihoods with row terms: the Likelihood type refuses values
  // of none, and Gaussian rows have no such pass.
  pass.likelihood = request["likelihood"].cast<lumo_vex::Likelihood>();
  if (pass.likelihood == lumo_vex::Likelihood::Gaussian)
    throw py::value_error(
        "request: passes over rows are for Bernoulli or "
        "Poisson targets");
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
  // With K = 4, entries 0 to 3 pass. An empty missing list is accepted, an empty used list is not.
  if (indexed && (pass.used.is_empty() || arma::any(pass.used >= K) ||
                  arma::any(pass.missing >= K)))
    throw py::value_error("request: column indices out of range");
  if (pass.w.n_elem != pass.used.n_elem &&
      pass.kind != lumo_vex::RowPassKind::FirstFit)
    throw py::value_error("request: w and used differ in length");
  return pass;
}

py::dict SumsToDict(const lumo_vex::RowSums& sums) {
  py::dict result;
  result["scalar"] = ToArray(sums.scalar);
  result["vector"] = ToArray(sums.vector);
  result["second"] = ToArray(sums.second);
  // Strides in bytes for column-major storage: a 3 x 2 matrix steps 8 bytes down a column and 24
  // to the next column.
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
  // Refuses rather than converts: a converted copy would take the additions and leave the caller's
  // array unchanged. One-dimensional contiguous arrays carry the Fortran flag too, so the same
  // test serves the vectors.
  if (!py::isinstance<py::array_t<double>>(array) ||
      !(array.flags() & py::array::f_style) || !array.writeable() ||
      static_cast<arma::uword>(array.size()) != count)
    throw py::value_error(std::string("sums[\"") + key +
                          "\"] is not the writeable float64 array of this "
                          "pass's sums");
  // The pointer outlives the local handle because the dict still holds the array.
  return static_cast<double*>(array.mutable_data());
}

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
  // AddRowBlock is not told the column count, so a mismatch has to be caught here.
  if (static_cast<arma::uword>(block.shape(1)) != columns)
    throw py::value_error("block has " + std::to_string(block.shape(1)) +
                          " columns; this pass reads " +
                          std::to_string(columns));
  if (static_cast<arma::uword>(targets.size()) != rows ||
      static_cast<arma::uword>(weights.size()) != rows)
    throw py::value_error(
        "targets and weights need one entry per row of block");
  // Only bare pointers are handed on, without strides, so the entries must lie next to each other.
  const DoubleArray contiguous_targets =
      py::array::ensure(targets, py::array::c_style);
  const DoubleArray contiguous_weights =
      py::array::ensure(weights, py::array::c_style);
  // Gives both the starting values and the lengths that a caller's own sums must match.
  const lumo_vex::RowSums empty = lumo_vex::EmptySums(pass);
  const py::dict out =
      sums.is_none() ? SumsToDict(empty) : sums.cast<py::dict>();
  const lumo_vex::RowSumsView view{
      SumsMemory(out, "scalar", 1),
      SumsMemory(out, "vector", empty.vector.n_elem),
      SumsMemory(out, "second", empty.second.n_elem),
      SumsMemory(out, "matrix", empty.matrix.n_elem)};
  {
    // Only C++ values and raw memory are used while the interpreter lock is released; the local
    // arrays and the dict keep that memory alive. Calls running at the same time need separate
    // sums dicts.
    py::gil_scoped_release unlocked;
    // A block of 0 rows passes 1 as the fourth argument, the smallest leading dimension BLAS
    // accepts.
    lumo_vex::AddRowBlock(
        pass, block.data(), rows, std::max<arma::uword>(rows, 1),
        contiguous_targets.data(), contiguous_weights.data(), view);
  }
  return out;
}

}  // namespace lumovex_bindings
