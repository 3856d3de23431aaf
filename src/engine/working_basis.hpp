// Internal to the engine: the column scaling both entries apply to their
// working basis before a run.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// Unit-length columns let one alpha scale mean the same for every
// candidate; the returned scales are undone when results are written. An
// all-zero column (or a basis without rows) keeps scale 1.
inline arma::vec NormalizeColumns(arma::mat& working) {
  arma::vec scales(working.n_cols);
  for (arma::uword j = 0; j < working.n_cols; ++j) {
    double scale = working.n_rows == 0 ? 0.0 : arma::norm(working.col(j), 2);
    if (scale == 0.0) scale = 1.0;
    working.col(j) /= scale;
    scales[j] = scale;
  }
  return scales;
}

}  // namespace lumo_vex
