// The protocol of rows read through passes: a pass as the dict Python
// sees, a block's sums added into a dict in place, and rows read through a
// Python callable.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "conversions.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumovex_bindings {

// A pass over the rows as Python sees it: a dict of its kind and parameters,
// with "block_columns" the caller's columns a block must hold (None: all).
py::dict PassToDict(const lumo_vex::RowPass& pass);
// A request back as a pass, every size checked against the others before any
// block is read.
lumo_vex::RowPass DictToPass(const py::dict& request);
py::dict SumsToDict(const lumo_vex::RowSums& sums);

// sums += the pass's terms of one block of rows; sums None starts from zero.
py::dict RowsBlock(const py::dict& request, const py::array& block_array,
                   const py::array& targets_array,
                   const py::array& weights_array, const py::object& sums);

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
  static void Read(const py::dict& values, const char* key, Target& target);

  py::object rows_;
  arma::uword features_;
  bool costly_;
};

template <typename Target>
void CallableRows::Read(const py::dict& values, const char* key,
                        Target& target) {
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
    std::memcpy(target.memptr(), array.data(), target.n_elem * sizeof(double));
}

}  // namespace lumovex_bindings
