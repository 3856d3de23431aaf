// Sufficient statistics that no data can have make the reduction fail in a
// factorisation, or worse, fit a model (a negative beta from n_samples = 1
// with the sums of 200 rows). They are refused here, before any work, with
// the argument at fault named. Sums over row blocks are not bitwise
// symmetric and not exactly semi-definite, so every test allows rounding.
#include "statistics_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "lapack.hpp"

namespace lumo_vex {

namespace {

// Relative to sqrt(gram[i, i] * gram[j, j]), which bounds the rounding of an
// inner product summed in any order over any blocks (1e-8 is 1e8 ulps).
constexpr double kRounding = 1e-8;
// Added to the unit diagonal before the factorisation: far above rounding
// (1e-13 for a few thousand columns), far below any real negative
// eigenvalue.
constexpr double kShift = 1e-9;
// Of the targets' squared length: the factor's conditioning is at most
// 1 / kShift, so its rounding of the projection stays near 1e-7.
constexpr double kProjection = 1e-6;

[[noreturn]] void Refuse(const std::string& what) {
  throw std::invalid_argument("InferenceFromStatistics: " + what);
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The upper Cholesky factor of a (U^T U = a) in place, a panel of columns at
// a time as LAPACK's blocked factorisation takes it (the panel's diagonal
// block, its rows to the right, the trailing block's upper triangle), with
// interrupt asked between panels. False when a is not positive definite.
bool PanelledCholesky(arma::mat& a, const std::function<void()>& interrupt) {
  constexpr arma::uword kPanel = 256;
  const arma::uword n = a.n_rows;
  const auto lda = static_cast<arma::blas_int>(std::max<arma::uword>(n, 1));
  const double one = 1.0;
  const double minus_one = -1.0;
  for (arma::uword first = 0; first < n; first += kPanel) {
    const auto width = static_cast<arma::blas_int>(std::min(kPanel, n - first));
    const auto rest = static_cast<arma::blas_int>(n - first - width);
    double* diagonal = a.colptr(first) + first;
    arma::blas_int info = 0;
    dpotrf_("U", &width, diagonal, &lda, &info, 1);
    if (info != 0) return false;
    if (rest > 0) {
      double* right = a.colptr(first + width) + first;
      double* trailing = a.colptr(first + width) + first + width;
      dtrsm_("L", "U", "T", "N", &width, &rest, &one, diagonal, &lda, right,
             &lda, 1, 1, 1, 1);  // O(P^2 n)
      dsyrk_("U", "T", &rest, &width, &minus_one, right, &lda, &one, trailing,
             &lda, 1, 1);  // O(P n^2 / 2)
    }
    if (interrupt) interrupt();
  }
  a = arma::trimatu(a);
  return true;
}

std::string At(const char* name, arma::uword i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

std::string At(const char* name, arma::uword i, arma::uword j) {
  return std::string(name) + "[" + std::to_string(i) + ", " +
         std::to_string(j) + "]";
}

void CheckFinite(const arma::mat& values, const char* name, bool vector) {
  for (arma::uword j = 0; j < values.n_cols; ++j)
    for (arma::uword i = 0; i < values.n_rows; ++i)
      if (!std::isfinite(values(i, j)))
        Refuse((vector ? At(name, i) : At(name, i, j)) + " is " +
               Number(values(i, j)) + "; every statistic must be finite");
}

void CheckFinite(double value, const char* name) {
  if (!std::isfinite(value))
    Refuse(std::string(name) + " is " + Number(value) +
           "; every statistic must be finite");
}

}  // namespace

arma::mat AugmentedGram(const arma::mat& gram, const arma::vec& basis_targets,
                        double targets_sum_squares, double targets_sum,
                        double n_samples, bool use_bias,
                        const arma::vec& basis_sums) {
  const arma::uword F = gram.n_cols;
  const arma::uword K = use_bias ? F + 1 : F;
  arma::mat augmented(K + 1, K + 1, arma::fill::zeros);
  // Sums over row blocks need not be bitwise symmetric.
  if (F > 0) augmented.submat(0, 0, F - 1, F - 1) = 0.5 * (gram + gram.t());
  if (use_bias) {
    augmented.col(F).head(F) = basis_sums;
    augmented.row(F).head(F) = basis_sums.t();
    augmented(F, F) = n_samples;
    augmented(F, K) = augmented(K, F) = targets_sum;
  }
  augmented.col(K).head(F) = basis_targets;
  augmented.row(K).head(F) = basis_targets.t();
  augmented(K, K) = targets_sum_squares;
  return augmented;
}

void CheckStatistics(const arma::mat& gram, const arma::vec& basis_targets,
                     double targets_sum_squares, double targets_sum,
                     double n_samples, bool use_bias, bool fixed_noise,
                     const arma::vec& basis_sums,
                     const std::function<void()>& interrupt) {
  const arma::uword F = gram.n_cols;
  const double n = n_samples;
  CheckFinite(gram, "gram", false);
  CheckFinite(basis_targets, "basis_targets", true);
  if (use_bias) CheckFinite(basis_sums, "basis_sums", true);
  CheckFinite(targets_sum_squares, "targets_sum_squares");
  CheckFinite(targets_sum, "targets_sum");

  // Squared lengths, then every 2 x 2 principal minor of the Gram matrix of
  // the columns [basis, ones, targets] (Cauchy-Schwarz): O(K^2).
  for (arma::uword j = 0; j < F; ++j)
    if (gram(j, j) < 0.0)
      Refuse(At("gram", j, j) + " = " + Number(gram(j, j)) +
             " is negative; the diagonal of a Gram matrix holds squared "
             "column lengths");
  if (targets_sum_squares < 0.0)
    Refuse("targets_sum_squares = " + Number(targets_sum_squares) +
           " is negative");
  const arma::vec lengths = arma::sqrt(gram.diag());
  for (arma::uword j = 0; j < F; ++j) {
    for (arma::uword i = 0; i < j; ++i) {
      const double bound = lengths(i) * lengths(j);
      if (std::abs(gram(i, j) - gram(j, i)) > kRounding * bound)
        Refuse("gram is not symmetric: " + At("gram", i, j) + " = " +
               Number(gram(i, j)) + " but " + At("gram", j, i) + " = " +
               Number(gram(j, i)));
      if (std::abs(gram(i, j)) > (1.0 + kRounding) * bound)
        Refuse("gram is not positive semi-definite: |" + At("gram", i, j) +
               "| = " + Number(std::abs(gram(i, j))) + " exceeds sqrt(" +
               At("gram", i, i) + " * " + At("gram", j, j) +
               ") = " + Number(bound) + ", which no columns allow");
    }
  }
  const double targets_length = std::sqrt(targets_sum_squares);
  for (arma::uword j = 0; j < F; ++j)
    if (std::abs(basis_targets(j)) >
        (1.0 + kRounding) * lengths(j) * targets_length)
      Refuse("targets_sum_squares = " + Number(targets_sum_squares) +
             " is below " + At("basis_targets", j) + "^2 / " +
             At("gram", j, j) + " = " +
             Number(basis_targets(j) * basis_targets(j) / gram(j, j)) +
             ", the squared length of the targets' projection onto column " +
             std::to_string(j));
  if (std::abs(targets_sum) > (1.0 + kRounding) * std::sqrt(n) * targets_length)
    Refuse("targets_sum = " + Number(targets_sum) +
           " is too large for n_samples = " + Number(n_samples) +
           " and targets_sum_squares = " + Number(targets_sum_squares) +
           " (targets_sum^2 is at most n_samples * targets_sum_squares)");
  if (use_bias)
    for (arma::uword j = 0; j < F; ++j)
      if (std::abs(basis_sums(j)) >
          (1.0 + kRounding) * std::sqrt(n) * lengths(j))
        Refuse(At("basis_sums", j) + " = " + Number(basis_sums(j)) +
               " is too large for n_samples = " + Number(n_samples) + " and " +
               At("gram", j, j) + " = " + Number(gram(j, j)) +
               " (its square is at most n_samples * " + At("gram", j, j) + ")");

  // The Gram matrix of all columns on a unit diagonal (zero columns stay
  // zero): the bias column of ones joins when its inner products are known.
  const arma::uword Q = use_bias ? F + 1 : F;  // basis columns and ones
  arma::mat all = AugmentedGram(gram, basis_targets, targets_sum_squares,
                                targets_sum, n, use_bias, basis_sums);
  arma::vec scale = arma::sqrt(all.diag());
  scale.elem(arma::find(scale == 0.0)).ones();
  all.each_col() /= scale;
  all.each_row() /= scale.t();

  // rank >= (trace)^2 / ||.||_F^2 for a semi-definite matrix, and n rows
  // have rank at most n. With the noise fixed, n_samples enters only the
  // evidence's constant, and weighted statistics give there a sum of weights
  // (rows of weight 1e-6 count as a millionth of a row), which bounds no
  // rank.
  const double trace = arma::trace(all);
  const double squares = arma::accu(arma::square(all));
  if (!fixed_noise && squares > 0.0 &&
      trace * trace > (1.0 + kRounding) * n * squares)
    Refuse("n_samples = " + Number(n_samples) +
           " is fewer than the independent columns these statistics "
           "describe (at least " +
           Number(trace * trace / squares) +
           "); gram and the sums come from more rows");

  // Semi-definiteness of the basis' part, then the targets' Schur complement:
  // their squared length less that of their projection onto the basis.
  if (Q == 0) return;
  if (interrupt) interrupt();
  arma::mat basis_part = all.submat(0, 0, Q - 1, Q - 1);
  basis_part.diag() += kShift;
  arma::mat& upper = basis_part;
  if (!PanelledCholesky(upper, interrupt))  // O(K^3 / 3)
    Refuse(use_bias ? "gram, basis_sums and n_samples are not the inner "
                      "products of any columns (together they are not "
                      "positive semi-definite)"
                    : "gram is not positive semi-definite, so it is the "
                      "Gram matrix of no columns");
  const arma::vec projection = arma::solve(
      arma::trimatl(upper.t()), arma::vec(all.col(Q).head(Q)));  // O(K^2)
  const double explained = arma::dot(projection, projection);
  if (all(Q, Q) - explained < -kProjection)
    Refuse("targets_sum_squares = " + Number(targets_sum_squares) +
           " is below the squared length of the targets' projection onto "
           "the basis (about " +
           Number(explained * targets_sum_squares) +
           ") that gram and basis_targets imply");
}

}  // namespace lumo_vex
