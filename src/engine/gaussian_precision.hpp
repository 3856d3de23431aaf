// Internal to the engine: the Gaussian posterior precision of a selection.
#pragma once

#include <stdexcept>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// H = beta * phi^T phi + diag(alpha). Rows `used` of basis^T phi are
// phi^T phi, so the Gram matrix is a gather rather than an O(N*M^2) product
// with the samples; it is symmetric up to the rounding of its two products
// per entry, and the Cholesky factorisation reads only its upper triangle.
inline arma::mat GaussianPrecision(const arma::mat& basis_phi,
                                   const arma::uvec& used,
                                   const arma::vec& alpha, double beta) {
  // basis_phi must have one column per selected function, as basis_phi * mu
  // would require.
  if (basis_phi.n_cols != used.n_elem)
    throw std::logic_error(arma::arma_incompat_size_string(
        basis_phi.n_rows, basis_phi.n_cols, used.n_elem, 1,
        "matrix multiplication"));
  arma::mat precision = basis_phi.rows(used);  // O(M^2)
  precision *= beta;
  precision += arma::diagmat(alpha);  // reports a length mismatch as such
  return precision;
}

}  // namespace lumo_vex
