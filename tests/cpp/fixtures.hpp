// Small seeded problems, a dense reference posterior and the helpers every
// engine test shares: the engine factory, error measures, bitwise comparison
// and captured output.
//
// Everything here is deterministic: each generator takes its own seed and
// draws from its own std::mt19937_64, so tests do not depend on Armadillo's
// global generator or on the order in which they run.
//
// The reference works from the definitions, with N x N matrices, so it is
// only meant for the small problems of the tests. It shares no code with the
// engine; compare any incremental or full engine state against it.
#pragma once

#include <armadillo>
#include <gtest/gtest.h>

#include "lumo_vex/lumo_vex.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace lumo_vex_test {

// The engine's settings by name, with the Python binding's defaults, so that
// a test names only the settings its behaviour depends on.
struct EngineSettings {
  lumo_vex::Likelihood likelihood = lumo_vex::Likelihood::Gaussian;
  int iterations = 1000;
  bool use_bias = false;
  bool verbose = false;
  bool prioritize_addition = false;
  bool prioritize_deletion = true;
  bool fixed_noise = false;
  std::optional<double> noise_std;
};

inline lumo_vex::LumoVex MakeEngine(const EngineSettings& settings = {}) {
  return lumo_vex::LumoVex(
      settings.likelihood, settings.iterations, settings.use_bias,
      settings.verbose, settings.prioritize_addition,
      settings.prioritize_deletion, settings.fixed_noise, settings.noise_std);
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What `run` prints on stdout. The engine prints through C's buffered
// stdout, which must be flushed before the capture ends.
inline std::string CapturedStdout(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Same shape, and ||actual - expected|| <= tolerance * ||expected|| in the
// Frobenius norm; for an all-zero expectation the bound is absolute. Use it
// with EXPECT_TRUE so that a failure prints the sizes and both norms.
inline ::testing::AssertionResult RelativelyNear(const arma::mat& actual,
                                                 const arma::mat& expected,
                                                 double tolerance) {
  if (actual.n_rows != expected.n_rows || actual.n_cols != expected.n_cols)
    return ::testing::AssertionFailure()
           << "shape " << actual.n_rows << "x" << actual.n_cols << ", expected "
           << expected.n_rows << "x" << expected.n_cols;
  const double size = arma::norm(expected, "fro");
  const double error = arma::norm(actual - expected, "fro");
  if (error <= tolerance * (size > 0.0 ? size : 1.0))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "||actual - expected|| = " << error << ", ||expected|| = " << size
         << ", relative tolerance " << tolerance;
}

// Largest absolute difference relative to the largest absolute entry of the
// reference; infinite when the shapes differ, zero for two empty matrices.
inline double RelativeError(const arma::mat& value,
                            const arma::mat& reference) {
  if (value.n_rows != reference.n_rows || value.n_cols != reference.n_cols)
    return std::numeric_limits<double>::infinity();
  if (reference.is_empty()) return 0.0;
  return arma::abs(value - reference).max() / arma::abs(reference).max();
}

// Equal to the last bit, so that 0.0 and -0.0 differ; a NaN matches any NaN,
// since no operation promises which payload its NaN carries.
inline bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof(double)) == 0 ||
         (std::isnan(a) && std::isnan(b));
}

// SameBits for every entry of two Armadillo objects of the same shape
// (index entries are far below 2^53, so converting them loses nothing).
template <typename Object>
bool SameBits(const Object& a, const Object& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (arma::uword i = 0; i < a.n_elem; ++i)
    if (!SameBits(static_cast<double>(a[i]), static_cast<double>(b[i])))
      return false;
  return true;
}

// Every result member of an engine, to compare runs after the engine moved on.
struct Results {
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
  double beta;
  int n_iter;
  int status;
  arma::vec trace;
};

inline Results Snapshot(const lumo_vex::LumoVex& engine) {
  return {engine.relevant_idx, engine.mean,
          engine.covariance,   engine.alpha,
          engine.beta,         engine.n_iter,
          engine.status,       engine.log_marginal_likelihood_trace};
}

// Bit for bit: two runs that should agree agree in every rounding.
inline void ExpectSameResults(const Results& actual, const Results& expected) {
  EXPECT_TRUE(SameBits(actual.relevant_idx, expected.relevant_idx));
  EXPECT_TRUE(SameBits(actual.mean, expected.mean));
  EXPECT_TRUE(SameBits(actual.covariance, expected.covariance));
  EXPECT_TRUE(SameBits(actual.alpha, expected.alpha));
  EXPECT_TRUE(SameBits(actual.beta, expected.beta))
      << actual.beta << " vs " << expected.beta;
  EXPECT_EQ(actual.n_iter, expected.n_iter);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_TRUE(SameBits(actual.trace, expected.trace));
}

// N x K matrix of standard normal draws with every column scaled to unit
// Euclidean length, the form the engine's driver hands to its operations.
inline arma::mat UnitColumnBasis(arma::uword n, arma::uword k,
                                 std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat basis(n, k);
  for (double& value : basis) value = normal(engine);
  for (arma::uword j = 0; j < k; ++j) basis.col(j) /= arma::norm(basis.col(j));
  return basis;
}

// n values drawn uniformly from [low, high): prior precisions alpha, noise
// levels, weights.
inline arma::vec UniformVector(arma::uword n, double low, double high,
                               std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(low, high);
  arma::vec values(n);
  for (double& value : values) value = uniform(engine);
  return values;
}

// Regression targets basis.cols(active) * weights plus N(0, noise_std^2) noise.
inline arma::vec GaussianTargets(const arma::mat& basis,
                                 const arma::uvec& active,
                                 const arma::vec& weights, double noise_std,
                                 std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, noise_std);
  arma::vec targets = basis.cols(active) * weights;
  for (double& value : targets) value += normal(engine);
  return targets;
}

// Labels 0/1 drawn from a logistic model with linear predictor
// basis.cols(active) * weights.
inline arma::vec BernoulliLabels(const arma::mat& basis,
                                 const arma::uvec& active,
                                 const arma::vec& weights, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const arma::vec predictor = basis.cols(active) * weights;
  arma::vec labels(predictor.n_elem);
  for (arma::uword n = 0; n < labels.n_elem; ++n)
    labels[n] =
        uniform(engine) < 1.0 / (1.0 + std::exp(-predictor[n])) ? 1.0 : 0.0;
  return labels;
}

// The arguments the engine's operations expect for a selection `used` of
// columns of `basis`, in model order.
struct Selection {
  arma::uvec used;
  arma::mat phi;            // N x M, basis.cols(used)
  arma::mat basis_phi;      // K x M, basis^T phi
  arma::vec basis_targets;  // K, basis^T targets
};

inline Selection Select(const arma::mat& basis, const arma::vec& targets,
                        const arma::uvec& used) {
  Selection selection;
  selection.used = used;
  selection.phi = basis.cols(used);
  selection.basis_phi = basis.t() * selection.phi;
  selection.basis_targets = basis.t() * targets;
  return selection;
}

// Gaussian-likelihood quantities of a selection, straight from their
// definitions with the marginal covariance C = beta^-1 I + Phi A^-1 Phi^T.
struct DenseGaussianPosterior {
  arma::mat sigma;      // M x M, (beta Phi^T Phi + A)^-1
  arma::vec mu;         // M, beta sigma Phi^T t
  arma::vec s_in;       // K, S_k = phi_k^T C^-1 phi_k
  arma::vec q_in;       // K, Q_k = phi_k^T C^-1 t
  arma::vec s_out;      // K, as s_in but with C built without k if k is used
  arma::vec q_out;      // K, likewise
  arma::vec gamma;      // M, 1 - alpha_m sigma_mm
  double log_evidence;  // log N(t | 0, C), with its (N/2) log 2 pi constant
};

// C = diag(noise_variance) + sum over the used columns of
// phi_m phi_m^T / alpha_m.
inline arma::mat MarginalCovariance(const arma::mat& basis,
                                    const arma::uvec& used,
                                    const arma::vec& alpha,
                                    const arma::vec& noise_variance) {
  arma::mat covariance = arma::diagmat(noise_variance);
  for (arma::uword m = 0; m < used.n_elem; ++m) {
    const arma::vec column = basis.col(used[m]);
    covariance += column * column.t() / alpha[m];
  }
  return covariance;
}

// phi_k^T C_-k^-1 x for a used column k: C built without k itself.
inline double LeaveOneOut(const arma::mat& basis, const arma::uvec& used,
                          const arma::vec& alpha,
                          const arma::vec& noise_variance, arma::uword position,
                          const arma::vec& x) {
  arma::uvec others = used;
  arma::vec other_alpha = alpha;
  others.shed_row(position);
  other_alpha.shed_row(position);
  const arma::mat without =
      MarginalCovariance(basis, others, other_alpha, noise_variance);
  return arma::dot(basis.col(used[position]), arma::solve(without, x));
}

inline DenseGaussianPosterior DenseGaussianReference(const arma::mat& basis,
                                                     const arma::vec& targets,
                                                     const arma::uvec& used,
                                                     const arma::vec& alpha,
                                                     double beta) {
  const double pi = 3.14159265358979323846;
  const arma::uword n = basis.n_rows;
  const arma::mat phi = basis.cols(used);
  DenseGaussianPosterior reference;
  reference.sigma =
      arma::inv_sympd(beta * phi.t() * phi + arma::diagmat(alpha));
  reference.mu = beta * reference.sigma * phi.t() * targets;
  reference.gamma = 1.0 - alpha % reference.sigma.diag();

  const arma::vec noise_variance(n, arma::fill::value(1.0 / beta));
  const arma::mat covariance =
      MarginalCovariance(basis, used, alpha, noise_variance);
  const arma::mat precision = arma::inv_sympd(covariance);
  reference.s_in = arma::sum(basis % (precision * basis), 0).t();
  reference.q_in = basis.t() * (precision * targets);
  reference.s_out = reference.s_in;
  reference.q_out = reference.q_in;
  for (arma::uword m = 0; m < used.n_elem; ++m) {
    const arma::vec column = basis.col(used[m]);
    reference.s_out[used[m]] =
        LeaveOneOut(basis, used, alpha, noise_variance, m, column);
    reference.q_out[used[m]] =
        LeaveOneOut(basis, used, alpha, noise_variance, m, targets);
  }

  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, covariance);
  reference.log_evidence =
      -0.5 * (static_cast<double>(n) * std::log(2.0 * pi) + log_det +
              arma::dot(targets, precision * targets));
  return reference;
}

// Mode of the logistic posterior with prior precisions alpha (labels 0/1) by
// plain Newton steps from zero; for the well-conditioned test problems it
// converges to machine precision in a handful of steps.
inline arma::vec NewtonLogisticMode(const arma::mat& phi,
                                    const arma::vec& labels,
                                    const arma::vec& alpha) {
  arma::vec x(phi.n_cols, arma::fill::zeros);
  for (int step = 0; step < 100; ++step) {
    const arma::vec y = 1.0 / (1.0 + arma::exp(-phi * x));
    const arma::vec gradient = phi.t() * (y - labels) + alpha % x;
    const arma::mat hessian =
        phi.t() * arma::diagmat(y % (1.0 - y)) * phi + arma::diagmat(alpha);
    x -= arma::solve(hessian, gradient);
    if (arma::norm(gradient) < 1e-14) break;
  }
  return x;
}

// Laplace-approximation quantities of a Bernoulli selection evaluated at a
// given point `mode` (normally the engine's mode, so that the comparison does
// not depend on how far the optimiser went). B = diag(y (1 - y)).
struct DenseLaplacePosterior {
  arma::vec y;         // N, sigmoid(Phi mode)
  arma::vec weights;   // N, y (1 - y)
  arma::vec gradient;  // M, Phi^T (y - t) + A mode; zero at the exact mode
  arma::mat hessian;   // M x M, Phi^T B Phi + A
  arma::mat sigma;     // M x M, hessian^-1
  arma::vec s_in;      // K, phi_k^T B phi_k - phi_k^T B Phi sigma Phi^T B phi_k
  arma::vec q_in;      // K, phi_k^T (t - y)
  arma::vec s_out;     // K, s_in with used k replaced by phi_k^T C_-k^-1 phi_k
  arma::vec q_out;     // K, q_in with used k replaced by phi_k^T C_-k^-1 t_hat
  arma::vec gamma;     // M, 1 - alpha_m sigma_mm
  double log_evidence;  // log p(t | mode) + log N(mode | 0, A^-1)
                        //   + (M/2) log 2 pi - (1/2) log det hessian
};

// With C = B^-1 + Phi A^-1 Phi^T and pseudo-targets t_hat = Phi mode +
// B^-1 (t - y), the quality factor phi_k^T C^-1 t_hat equals phi_k^T (t - y)
// only where the gradient vanishes; q_out of the used columns comes from the
// pseudo-target definition and so differs from an engine value computed at
// the same point by alpha/(alpha - S) * phi_k^T B Phi sigma gradient.
inline DenseLaplacePosterior DenseLaplaceReference(const arma::mat& basis,
                                                   const arma::vec& labels,
                                                   const arma::uvec& used,
                                                   const arma::vec& alpha,
                                                   const arma::vec& mode) {
  const arma::mat phi = basis.cols(used);
  const arma::vec predictor = phi * mode;
  DenseLaplacePosterior reference;
  reference.y = 1.0 / (1.0 + arma::exp(-predictor));
  reference.weights = reference.y % (1.0 - reference.y);
  reference.gradient = phi.t() * (reference.y - labels) + alpha % mode;
  const arma::mat b = arma::diagmat(reference.weights);
  reference.hessian = phi.t() * b * phi + arma::diagmat(alpha);
  reference.sigma = arma::inv_sympd(reference.hessian);
  reference.gamma = 1.0 - alpha % reference.sigma.diag();

  const arma::mat projected = b * phi * reference.sigma * phi.t() * b;
  reference.s_in = arma::sum(basis % (b * basis), 0).t() -
                   arma::sum(basis % (projected * basis), 0).t();
  reference.q_in = basis.t() * (labels - reference.y);
  reference.s_out = reference.s_in;
  reference.q_out = reference.q_in;
  const arma::vec noise_variance = 1.0 / reference.weights;
  const arma::vec pseudo_targets =
      predictor + noise_variance % (labels - reference.y);
  for (arma::uword m = 0; m < used.n_elem; ++m) {
    const arma::vec column = basis.col(used[m]);
    reference.s_out[used[m]] =
        LeaveOneOut(basis, used, alpha, noise_variance, m, column);
    reference.q_out[used[m]] =
        LeaveOneOut(basis, used, alpha, noise_variance, m, pseudo_targets);
  }

  double log_det = 0.0;
  double sign = 0.0;
  arma::log_det(log_det, sign, reference.hessian);
  reference.log_evidence =
      arma::accu(labels % arma::log(reference.y) +
                 (1.0 - labels) % arma::log(1.0 - reference.y)) -
      0.5 * arma::dot(alpha, arma::square(mode)) +
      0.5 * arma::accu(arma::log(alpha)) - 0.5 * log_det;
  return reference;
}

// log(2 pi) / 2: the engine's Gaussian log evidence omits N times this.
inline const double kHalfLog2Pi = 0.5 * std::log(2.0 * 3.14159265358979323846);

// A run state whose every field comes from the dense reference, so that an
// update applied to it can be compared with the reference of the new
// selection. gamma and log_ml receive the reference's values.
inline lumo_vex::LumoVex::ModelState DenseState(
    const arma::mat& basis, const arma::vec& targets, const arma::uvec& used,
    const arma::vec& alpha, double beta, arma::vec& gamma, double& log_ml) {
  const DenseGaussianPosterior reference =
      DenseGaussianReference(basis, targets, used, alpha, beta);
  const Selection selection = Select(basis, targets, used);
  lumo_vex::LumoVex::ModelState state;
  state.alpha = alpha;
  state.sigma = reference.sigma;
  state.mu = reference.mu;
  state.s_in = reference.s_in;
  state.q_in = reference.q_in;
  state.s_out = reference.s_out;
  state.q_out = reference.q_out;
  state.factor = arma::square(reference.q_out) - reference.s_out;
  state.basis_phi = selection.basis_phi;
  state.weighted_basis_phi = beta * selection.basis_phi;
  state.phi = selection.phi;
  state.beta = beta;
  state.used = used;
  gamma = reference.gamma;
  log_ml =
      reference.log_evidence + static_cast<double>(basis.n_rows) * kHalfLog2Pi;
  return state;
}

// 100 noisy samples of sin(x)/x on [-10, 10] with one Gaussian kernel column
// per sample (not normalised): the classic sparse regression problem.
struct Problem {
  arma::mat basis;
  arma::vec targets;
};

// sin(x)/x at n points of [-10, 10] plus N(0, noise_std^2) noise, with a
// Gaussian kernel column exp(-(x - x_j)^2 / width) per sample.
inline Problem NoisySinc(std::uint64_t seed, arma::uword n = 100,
                         double noise_std = 0.1, double width = 9.0) {
  const arma::vec x = arma::linspace(-10.0, 10.0, n);
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, noise_std);
  Problem problem;
  problem.targets = arma::sin(x) / x;
  for (double& value : problem.targets) value += normal(engine);
  problem.basis.set_size(x.n_elem, x.n_elem);
  for (arma::uword j = 0; j < x.n_elem; ++j)
    problem.basis.col(j) = arma::exp(-arma::square(x - x[j]) / width);
  return problem;
}

}  // namespace lumo_vex_test
