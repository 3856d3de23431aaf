// Internal to the engine: the Gaussian posterior precision of a selection.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// H = beta * phi^T phi + diag(alpha). Rows `used` of basis^T phi are
// phi^T phi, so the Gram matrix is a gather rather than an O(N*M^2) product
// with the samples; it is symmetric up to the rounding of its two products
// per entry, and the Cholesky factorisation reads only its upper triangle.
inline arma::mat GaussianPrecision(const arma::mat& basis_phi,
                                   const arma::uvec& used,
                                   const arma::vec& alpha, double beta) {
  arma::mat precision = basis_phi.rows(used);  // O(M^2)
  precision *= beta;
  precision.diag() += alpha;
  return precision;
}

}  // namespace lumo_vex
