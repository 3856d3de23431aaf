// Recomputes the posterior and every candidate's factors from scratch for one
// selection of basis functions.
#include "lumo_vex/lumo_vex.hpp"
#include "gaussian_precision.hpp"
#include "inner_products.hpp"
#include "lapack.hpp"
#include "full_statistics.hpp"
#include "logistic.hpp"
#include "run.hpp"
#include "statistics_copy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace lumo_vex {
namespace {

// v_k = sum_n w_n basis[n,k]^2 without an N x K squared copy of the basis;
// w has N entries (the product with the basis has checked the sizes). A
// group of columns shares each load of w_n and gives the additions
// independent chains; every column still sums over n in order.
arma::vec WeightedSquaredNorms(const arma::mat& basis, const arma::vec& w) {
  constexpr arma::uword kGroup = 8;
  const arma::uword rows = basis.n_rows;
  const arma::uword cols = basis.n_cols;
  const double* weight = w.memptr();
  arma::vec norms(cols);
  arma::uword k = 0;
  for (; k + kGroup <= cols; k += kGroup) {  // O(N*K)
    const double* column[kGroup];
    double sum[kGroup];
    for (arma::uword j = 0; j < kGroup; ++j) {
      column[j] = basis.colptr(k + j);
      sum[j] = 0.0;
    }
    for (arma::uword n = 0; n < rows; ++n) {
      const double wn = weight[n];
      for (arma::uword j = 0; j < kGroup; ++j)
        sum[j] += wn * (column[j][n] * column[j][n]);
    }
    for (arma::uword j = 0; j < kGroup; ++j) norms[k + j] = sum[j];
  }
  for (; k < cols; ++k) {
    const double* column = basis.colptr(k);
    double sum = 0.0;
    for (arma::uword n = 0; n < rows; ++n)
      sum += weight[n] * (column[n] * column[n]);
    norms[k] = sum;
  }
  return norms;
}

// b = alpha * upper * b (side 'L') or b = alpha * b * upper (side 'R'),
// in place, for the rows x cols matrix b and an upper-triangular `upper`.
void MultiplyByUpper(char side, arma::blas_int rows, arma::blas_int cols,
                     double alpha, const double* upper,
                     arma::blas_int upper_leading, double* b,
                     arma::blas_int b_leading) {
  const char uplo = 'U';
  const char transa = 'N';
  const char diag = 'N';
  dtrmm_(&side, &uplo, &transa, &diag, &rows, &cols, &alpha, upper,
         &upper_leading, b, &b_leading, 1, 1, 1, 1);
}

// The inverse of an upper-triangular U by halves, in place:
// inv([A B; 0 C]) = [inv(A), -inv(A) B inv(C); 0, inv(C)], so that most of
// the work is two triangular products at BLAS level 3, and LAPACK's trtri
// inverts only the small diagonal blocks. OpenBLAS's trtri runs these sizes
// at level-2 speed; by halves the inverse takes about half as long at
// M = 87 to 280 (one thread: 34 against 64 us at M = 87, 512 against
// 1039 us at M = 280).
void InvertUpperInPlace(double* upper, arma::blas_int order,
                        arma::blas_int leading) {  // O(M^3 / 6)
  constexpr arma::blas_int kDirectOrder = 32;
  if (order <= kDirectOrder) {
    char uplo = 'U';
    char diag = 'N';
    arma::blas_int info = 0;
    arma::lapack::trtri(&uplo, &diag, &order, upper, &leading, &info);
    // info > 0: a zero on the diagonal, which a successful Cholesky
    // factorisation never leaves; the sizes passed are always valid.
    if (info != 0) throw std::runtime_error("inv(): matrix is singular");
    return;
  }
  const arma::blas_int first = order / 2;
  const arma::blas_int second = order - first;
  double* corner = upper + static_cast<std::size_t>(first) * leading;
  double* last = corner + first;
  InvertUpperInPlace(upper, first, leading);
  InvertUpperInPlace(last, second, leading);
  MultiplyByUpper('L', first, second, -1.0, upper, leading, corner, leading);
  MultiplyByUpper('R', first, second, 1.0, last, leading, corner, leading);
}

// U^-1 and sigma = U^-1 U^-T from the upper Cholesky factor U of the
// posterior precision. LAPACK's lauum forms the product of two triangles
// with a third of the arithmetic of a general symmetric product.
void PosteriorFactor(const arma::mat& upper, arma::mat& upper_inv,
                     arma::mat& sigma) {
  const auto order = static_cast<arma::blas_int>(upper.n_rows);
  const auto leading = std::max<arma::blas_int>(order, 1);
  upper_inv = arma::trimatu(upper);
  InvertUpperInPlace(upper_inv.memptr(), order, leading);
  sigma = upper_inv;
  char uplo = 'U';
  arma::blas_int info = 0;
  dlauum_(&uplo, &order, sigma.memptr(), &leading, &info, 1);  // O(M^3 / 6)
  sigma = arma::symmatu(sigma);
}

// r_k = sum_j (W U^-1)_kj^2, the part of each candidate's S that the model
// explains. Formed in blocks of rows so that the K x M product is never held
// whole: a fresh K x M block per recomputation costs more in page faults than
// its arithmetic. The product is triangular (BLAS trmm, in place on the
// block), half the arithmetic of a general product with U^-1's zeros.
arma::vec ExplainedSquares(const arma::mat& weighted_basis_phi,
                           const arma::mat& upper_inv) {
  constexpr arma::uword kBlockRows = 256;
  const arma::uword rows = weighted_basis_phi.n_rows;
  // BLAS reads by the sizes it is given, so they are checked here.
  if (weighted_basis_phi.n_cols != upper_inv.n_rows)
    throw std::logic_error(arma::arma_incompat_size_string(
        weighted_basis_phi.n_rows, weighted_basis_phi.n_cols, upper_inv.n_rows,
        upper_inv.n_cols, "matrix multiplication"));
  const auto order = static_cast<arma::blas_int>(upper_inv.n_rows);
  // A leading dimension of at least 1, as BLAS requires even when M = 0.
  const auto leading = std::max<arma::blas_int>(order, 1);
  arma::vec explained(rows, arma::fill::none);  // every block writes its rows
  arma::mat block;
  for (arma::uword first = 0; first < rows; first += kBlockRows) {
    const arma::uword last = std::min(first + kBlockRows, rows) - 1;
    block = weighted_basis_phi.rows(first, last);
    const auto block_rows = static_cast<arma::blas_int>(block.n_rows);
    MultiplyByUpper('R', block_rows, order, 1.0, upper_inv.memptr(), leading,
                    block.memptr(), block_rows);  // O(K*M^2 / 2)
    explained.subvec(first, last) = arma::sum(arma::square(block), 1);
  }
  return explained;
}

// The Bernoulli factors' three passes over the basis: basis^T W phi,
// basis^T (t - y) and the weighted squared norms. They are taken a block of
// columns at a time so that the two passes after the product find the block
// in cache instead of streaming a basis larger than the cache twice more.
// Each output entry is the same product or ordered sum over n as over the
// whole basis; only the BLAS's own partitioning of a product (among its
// threads) depends on the block, and moves last bits. Blocks are many times
// wider than phi so that the product's packing of W phi, repeated per block,
// stays small against that of the basis, and the last block takes the
// remainder, so that no block is narrow enough for another product kernel.
void WeightedCandidateProducts(const arma::mat& basis,
                               const arma::mat& weighted_phi,
                               const arma::vec& residual, const arma::vec& w,
                               arma::mat& weighted_basis_phi, arma::vec& q_in,
                               arma::vec& s_in) {
  constexpr arma::uword kBlockBytes = 4 << 20;
  constexpr arma::uword kMinBlockColumns = 256;
  const arma::uword rows = basis.n_rows;
  const arma::uword cols = basis.n_cols;
  const arma::uword block_cols = std::max(
      kMinBlockColumns,
      kBlockBytes / (sizeof(double) * std::max<arma::uword>(rows, 1)) / 8 * 8);
  if (block_cols >= cols) {  // the basis is a single block
    weighted_basis_phi = basis.t() * weighted_phi;  // O(N*K*M)
    q_in = basis.t() * residual;                    // O(N*K)
    s_in = WeightedSquaredNorms(basis, w);
    return;
  }
  weighted_basis_phi.set_size(cols, weighted_phi.n_cols);
  q_in.set_size(cols);
  s_in.set_size(cols);
  arma::mat block_product;
  for (arma::uword first = 0; first < cols;) {
    const arma::uword remaining = cols - first;
    const arma::uword count =
        remaining < 2 * block_cols ? remaining : block_cols;
    const arma::uword last = first + count - 1;
    // A read-only view of the block's columns, without a copy.
    const arma::mat block(const_cast<double*>(basis.colptr(first)), rows, count,
                          false, true);
    block_product = block.t() * weighted_phi;  // O(N*count*M)
    weighted_basis_phi.rows(first, last) = block_product;
    q_in.subvec(first, last) = block.t() * residual;  // O(N*count)
    s_in.subvec(first, last) = WeightedSquaredNorms(block, w);
    first += count;
  }
}

// What both recomputations share once they have the precision's factor U
// (U^T U = H), its inverse and the data term of the evidence: the
// leave-one-out factors, the evidence and gamma.
void CompleteStatistics(const arma::uvec& used, const arma::vec& alpha,
                        const arma::mat& upper, const arma::mat& upper_inv,
                        double data_term,
                        LumoVex::FullStatisticsResult& result) {
  result.s_out = result.s_in;
  result.q_out = result.q_in;
  const arma::vec selected_s = result.s_in.elem(used);
  const arma::vec selected_q = result.q_in.elem(used);
  // Leave-one-out factors as (S a) / (a - S). The incremental update after
  // an action forms S (a / (a - S)) instead; the two round differently and
  // each path's later decisions follow its own last bits, so they stay apart.
  result.s_out.elem(used) = (selected_s % alpha) / (alpha - selected_s);
  result.q_out.elem(used) = (selected_q % alpha) / (alpha - selected_s);
  result.factor = arma::square(result.q_out) - result.s_out;

  result.log_ml = data_term - 0.5 * arma::dot(alpha, arma::square(result.mu));
  result.log_ml += 0.5 * arma::accu(arma::log(alpha));
  result.log_ml -= arma::accu(arma::log(upper.diag()));

  result.gamma = 1.0 - alpha % arma::sum(arma::square(upper_inv), 1);
}

}  // namespace

void ComputeGaussianStatistics(const InnerProducts& products, double n_samples,
                               const arma::mat& phi, const arma::uvec& used,
                               const arma::mat& basis_phi,
                               const arma::vec& basis_targets,
                               const arma::vec& alpha, double beta,
                               LumoVex::FullStatisticsResult& result) {
  const arma::mat upper =
      arma::chol(GaussianPrecision(basis_phi, used, alpha, beta));
  arma::mat upper_inv;
  PosteriorFactor(upper, upper_inv, result.sigma);

  const arma::vec phi_targets = products.SelectedTargets(phi, used);
  result.mu = result.sigma * phi_targets;
  result.mu *= beta;

  const double sse = products.ResidualSquares(phi, used, result.mu, basis_phi);
  const double data_term = 0.5 * (n_samples * std::log(beta) - beta * sse);

  result.weighted_basis_phi = basis_phi * beta;
  // Unit-length columns make beta * phi_k^T phi_k = beta, so only the
  // explained part has to be computed.
  result.s_in = beta - ExplainedSquares(result.weighted_basis_phi, upper_inv);
  result.q_in = (basis_targets - basis_phi * result.mu) * beta;
  CompleteStatistics(used, alpha, upper, upper_inv, data_term, result);
}

void ComputeBernoulliStatistics(const arma::mat& basis, const arma::mat& phi,
                                const arma::vec& targets,
                                const arma::uvec& used,
                                const arma::vec& mu_init,
                                const arma::vec& alpha,
                                LumoVex::FullStatisticsResult& result) {
  LaplaceFit fit = FitLaplaceMode(phi, targets, mu_init, alpha);
  result.mu = std::move(fit.mode.mu);
  const arma::mat upper = std::move(fit.mode.hessian_chol);
  arma::mat upper_inv;
  PosteriorFactor(upper, upper_inv, result.sigma);

  // The mode search leaves the predictor and its logistic terms behind.
  const arma::vec& linear_predictor = fit.linear_predictor;
  const arma::vec& w = fit.weights;
  const double data_term =
      -arma::accu(fit.softplus - targets % linear_predictor);

  // Two BLAS calls rather than one product with [phi W | t - y]: the joint
  // product rounds basis^T W phi differently, and the run's later decisions
  // follow those last bits.
  const arma::vec residual = targets - fit.sigmoid;
  WeightedCandidateProducts(basis, phi.each_col() % w, residual, w,
                            result.weighted_basis_phi, result.q_in,
                            result.s_in);  // O(N*K*M)
  result.s_in -= ExplainedSquares(result.weighted_basis_phi, upper_inv);
  result.bernoulli_weights = std::move(fit.weights);
  CompleteStatistics(used, alpha, upper, upper_inv, data_term, result);
}

LumoVex::FullStatisticsResult LumoVex::ComputeFullStatistics(
    const arma::mat& basis, const arma::mat& phi, const arma::vec& targets,
    const arma::uvec& used, const arma::mat& basis_phi,
    const arma::vec& basis_targets, const arma::vec& mu_init,
    const arma::vec& alpha, double beta) {
  FullStatisticsResult result;
  if (likelihood == Likelihood::Gaussian)
    ComputeGaussianStatistics(InnerProducts(basis, targets, nullptr),
                              static_cast<double>(basis.n_rows), phi, used,
                              basis_phi, basis_targets, alpha, beta, result);
  else
    ComputeBernoulliStatistics(basis, phi, targets, used, mu_init, alpha,
                               result);
  return result;
}

void Run::RecomputeStatistics() {
  LumoVex::FullStatisticsResult stats;
  // The state's K x M block is replaced: the new one is written into its
  // storage rather than into fresh pages. A recomputation that fails (a
  // precision that cannot be factorised, before the block is written) gives
  // the storage back, so that the state keeps its block.
  stats.weighted_basis_phi = std::move(state_.weighted_basis_phi);
  struct ReturnUnlessAdopted {
    arma::mat& lent;
    arma::mat& owner;
    bool adopted = false;
    ~ReturnUnlessAdopted() {
      if (!adopted) owner = std::move(lent);
    }
  } storage{stats.weighted_basis_phi, state_.weighted_basis_phi};
  ComputeGaussianStatistics(Products(), SampleCount(basis_.n_rows), state_.phi,
                            state_.used, state_.basis_phi, basis_targets_,
                            state_.alpha, state_.beta, stats);
  storage.adopted = true;
  AdoptStatistics(stats, state_);
  if (weighted_basis_beta_) weighted_basis_beta_ = state_.beta;
  log_ml_ = stats.log_ml;
  gamma_ = std::move(stats.gamma);
}

}  // namespace lumo_vex
