// Internal to the engine: storage of the model's N x M and K x M matrices,
// which gain or lose one column per addition or deletion. Armadillo's
// insert_cols/shed_col build a new matrix every time, and at a few megabytes
// per matrix each fresh block costs the kernel its page faults; here the
// allocation grows geometrically and is kept when the matrix shrinks.
// Armadillo reuses a matrix's allocation whenever a resize fits in it
// (and the matrix is too large for its small in-object buffer), so resizing
// within the allocation leaves the leading columns where they are.
#pragma once

#include <cstring>
#include <stdexcept>
#include <utility>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

inline bool UsesHeapStorage(arma::uword elements) {
  return elements > arma::arma_config::mat_prealloc;
}

// Sets the size without keeping the contents, leaving spare columns behind
// the matrix when it has to grow.
inline void ResizeWithSpareColumns(arma::mat& matrix, arma::uword rows,
                                   arma::uword cols) {
  const arma::uword elements = rows * cols;
  if (UsesHeapStorage(elements) && elements > matrix.n_alloc)
    matrix.set_size(rows, 2 * cols);
  matrix.set_size(rows, cols);
}

inline void AppendColumn(arma::mat& matrix, const arma::vec& column) {
  const arma::uword rows = matrix.n_rows;
  const arma::uword cols = matrix.n_cols;
  if (!UsesHeapStorage(rows * cols) || column.n_elem != rows) {
    matrix.insert_cols(cols, column);  // also reports a size mismatch
    return;
  }
  if (rows * (cols + 1) > matrix.n_alloc) {
    arma::mat grown(rows, 2 * cols, arma::fill::none);
    std::memcpy(grown.memptr(), matrix.memptr(),
                matrix.n_elem * sizeof(double));
    grown.set_size(rows, cols);
    matrix = std::move(grown);
  }
  matrix.set_size(rows, cols + 1);
  matrix.col(cols) = column;
}

inline void RemoveColumn(arma::mat& matrix, arma::uword col) {
  const arma::uword rows = matrix.n_rows;
  const arma::uword cols = matrix.n_cols;
  if (col >= cols)
    throw std::out_of_range("Mat::shed_col(): index out of bounds");
  if (!UsesHeapStorage(rows * (cols - 1))) {
    matrix.shed_col(col);
    return;
  }
  double* data = matrix.memptr();
  std::memmove(data + col * rows, data + (col + 1) * rows,
               (cols - 1 - col) * rows * sizeof(double));
  matrix.set_size(rows, cols - 1);
}

}  // namespace lumo_vex
