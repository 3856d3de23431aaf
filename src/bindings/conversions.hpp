// NumPy arrays to the engine's matrices and vectors, and the engine's results
// to Python objects.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "lumo_vex/lumo_vex.hpp"

namespace lumovex_bindings {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::forcecast>;
using FortranArray =
    py::array_t<double, py::array::f_style | py::array::forcecast>;
using RowMajor = py::array_t<double, py::array::c_style | py::array::forcecast>;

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
using ColumnMajor = FortranArray;

struct Matrix {
  ColumnMajor array;  // owns or borrows the memory the matrix reads
  arma::mat matrix;
};

Matrix ToMatrix(const py::array& array, const char* name = "basis");
arma::vec ToVector(const py::array& array, const char* name = "targets");
py::array_t<double> ToArray(const arma::vec& vector);
py::array_t<std::int64_t> ToIndexArray(const arma::uvec& indices);
// Column indices as the engine takes them; None is no start.
arma::uvec ToIndices(const std::optional<py::array>& array, const char* name);

// An iteration's report as the callback receives it.
py::dict Report(const lumo_vex::IterationReport& report);
// The engine's results as the result dict.
py::dict Results(const lumo_vex::LumoVex& engine);

}  // namespace lumovex_bindings
