#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "lumo_vex/lumo_vex.hpp"
#include "vector_math.hpp"

namespace lumo_vex {
namespace {

void ExpInPlace(double* values, arma::uword n) {
  arma::uword i = 0;
#ifdef LUMOVEX_AVX2_KERNEL
  if (HasAvx2()) i = ExpAvx2(values, n);
#endif
  for (; i < n; ++i) values[i] = std::exp(values[i]);
}

}  // namespace

void RbfKernel(const arma::mat& points, const arma::mat& centres, double gamma,
               bool same_points, arma::mat& values) {
  if (points.n_rows != centres.n_rows)
    throw std::invalid_argument(
        "RbfKernel: points have " + std::to_string(points.n_rows) +
        " features and centres " + std::to_string(centres.n_rows));
  const OneBlasThread small(SmallProduct(static_cast<double>(points.n_rows) *
                                         points.n_cols * centres.n_cols));
  values = points.t() * centres;  // O(n*k*d)
  const arma::rowvec point_squares = arma::sum(arma::square(points), 0);
  const arma::rowvec centre_squares = arma::sum(arma::square(centres), 0);
  // One column at a time, while it is in cache: distance, scale, exp.
  for (arma::uword j = 0; j < values.n_cols; ++j) {
    double* column = values.colptr(j);
    // |x|^2 + |c|^2 first: k(x, c) and k(c, x) then differ only by the
    // product's rounding (none for one feature).
    for (arma::uword i = 0; i < values.n_rows; ++i) {
      const double squared =
          (point_squares[i] + centre_squares[j]) - 2.0 * column[i];
      column[i] = -gamma * std::max(squared, 0.0);
    }
    if (same_points && j < values.n_rows) column[j] = 0.0;
    ExpInPlace(column, values.n_rows);
  }
}

}  // namespace lumo_vex
