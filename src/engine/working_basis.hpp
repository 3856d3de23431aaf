// Internal to the engine: the column scaling both entries apply to their
// working basis before a run.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// Unit-length columns let one alpha scale mean the same for every
// candidate; the scales are undone when results are written. An all-zero
// column (or a basis without rows) keeps scale 1.
inline double ColumnScale(const arma::subview_col<double>& column) {
  const double scale = column.n_rows == 0 ? 0.0 : arma::norm(column, 2);
  return scale == 0.0 ? 1.0 : scale;
}

inline arma::vec NormalizeColumns(arma::mat& working) {
  arma::vec scales(working.n_cols);
  for (arma::uword j = 0; j < working.n_cols; ++j) {
    scales[j] = ColumnScale(working.col(j));
    working.col(j) /= scales[j];
  }
  return scales;
}

// The caller's columns, and with use_bias a column of ones, each divided by
// its scale into a fresh matrix: one read of the basis, one write of the copy
// (a column at a time stays in cache between its norm and its copy).
inline arma::mat UnitColumns(const arma::mat& basis, bool use_bias,
                             arma::vec& scales) {
  const arma::uword F = basis.n_cols;
  const arma::uword K = use_bias ? F + 1 : F;
  arma::mat working(basis.n_rows, K, arma::fill::none);
  scales.set_size(K);
  for (arma::uword j = 0; j < F; ++j) {
    scales[j] = ColumnScale(basis.col(j));
    working.col(j) = basis.col(j) / scales[j];
  }
  if (use_bias) {
    working.col(F).ones();
    scales[F] = ColumnScale(working.col(F));
    working.col(F) /= scales[F];
  }
  return working;
}

}  // namespace lumo_vex
