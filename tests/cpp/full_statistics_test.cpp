// ComputeFullStatistics for both likelihoods against dense computations from
// the definitions (tests/cpp/fixtures.hpp), plus the closed forms of a single
// selected column and the failure on an indefinite posterior precision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::EngineSettings;
using lumo_vex_test::kHalfLog2Pi;
using lumo_vex_test::kNaN;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativelyNear;
using lumo_vex_test::Select;
using lumo_vex_test::Selection;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(FullStatisticsGaussian, MatchesDenseComputationFromDefinitions) {
  // Noisy, moderate and nearly noise-free regimes. C stays well conditioned
  // (< ~1e4), so the posterior, S, Q and the evidence agree to ~1e-12 and
  // 1e-10 leaves room. The leave-one-out forms s = alpha S / (alpha - S) are
  // another matter when beta >> alpha: S = beta - r loses log10(beta / S)
  // digits and alpha - S ~ alpha^2 / s loses log10(s / S) more, a relative
  // error near eps * beta * s / S^2 ~ 1e-8 for the last case; the dense
  // reference builds C without k instead and has no such cancellation.
  struct Case {
    double beta;
    double alpha_low;
    double alpha_high;
    double out_tolerance;
  };
  for (const Case& c : {Case{0.05, 0.1, 1.0, 1e-10}, Case{4.0, 0.5, 5.0, 1e-10},
                        Case{1e3, 0.01, 0.2, 1e-7}}) {
    SCOPED_TRACE(c.beta);
    const arma::mat basis = lumo_vex_test::UnitColumnBasis(30, 8, 51);
    const arma::vec targets = lumo_vex_test::GaussianTargets(
        basis, {1, 5, 7}, {3.0, -2.0, 0.5}, 0.5, 52);
    // Not in ascending order: everything per function follows model order.
    const Selection selection = Select(basis, targets, {5, 1, 6});
    const arma::vec alpha =
        lumo_vex_test::UniformVector(3, c.alpha_low, c.alpha_high, 53);

    LumoVex engine = MakeEngine();
    const LumoVex::FullStatisticsResult result = engine.ComputeFullStatistics(
        basis, selection.phi, targets, selection.used, selection.basis_phi,
        selection.basis_targets, arma::vec(), alpha, c.beta);
    const lumo_vex_test::DenseGaussianPosterior reference =
        lumo_vex_test::DenseGaussianReference(basis, targets, selection.used,
                                              alpha, c.beta);

    EXPECT_TRUE(RelativelyNear(result.mu, reference.mu, 1e-10));
    EXPECT_TRUE(RelativelyNear(result.sigma, reference.sigma, 1e-10));
    EXPECT_TRUE(RelativelyNear(result.s_in, reference.s_in, 1e-10));
    EXPECT_TRUE(RelativelyNear(result.q_in, reference.q_in, 1e-10));
    EXPECT_TRUE(RelativelyNear(result.s_out, reference.s_out, c.out_tolerance));
    EXPECT_TRUE(RelativelyNear(result.q_out, reference.q_out, c.out_tolerance));
    EXPECT_TRUE(RelativelyNear(result.factor,
                               arma::square(reference.q_out) - reference.s_out,
                               c.out_tolerance));
    EXPECT_TRUE(RelativelyNear(result.gamma, reference.gamma, 1e-10));
    EXPECT_TRUE(RelativelyNear(result.weighted_basis_phi,
                               c.beta * basis.t() * basis.cols(selection.used),
                               1e-13));
    // The engine leaves out the -(N/2) log 2 pi of the exact evidence.
    EXPECT_NEAR(result.log_ml, reference.log_evidence + 30 * kHalfLog2Pi,
                1e-10 * std::abs(reference.log_evidence));
    EXPECT_EQ(result.bernoulli_weights.n_elem, 0u);
  }
}

TEST(FullStatisticsGaussian, LargeSelectionMatchesDenseComputation) {
  // 75 selected functions: U^-1 is built from halves of halves (down to
  // blocks of 18 and 19), sigma from the two triangles' product, and the
  // explained part of S over two blocks of candidates (300 = 256 + 44). The
  // precision is well conditioned, so the agreement is near rounding and
  // 1e-10 leaves a wide margin.
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(200, 300, 61);
  const arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, {3, 40, 90}, {2.0, -1.0, 0.5}, 0.3, 62);
  const arma::uvec used = arma::reverse(arma::regspace<arma::uvec>(10, 84));
  const Selection selection = Select(basis, targets, used);
  const arma::vec alpha = lumo_vex_test::UniformVector(75, 0.1, 2.0, 63);
  const double beta = 10.0;

  LumoVex engine = MakeEngine();
  const LumoVex::FullStatisticsResult result = engine.ComputeFullStatistics(
      basis, selection.phi, targets, selection.used, selection.basis_phi,
      selection.basis_targets, arma::vec(), alpha, beta);
  const lumo_vex_test::DenseGaussianPosterior reference =
      lumo_vex_test::DenseGaussianReference(basis, targets, used, alpha, beta);

  EXPECT_TRUE(RelativelyNear(result.sigma, reference.sigma, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.mu, reference.mu, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.s_in, reference.s_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.gamma, reference.gamma, 1e-10));
  EXPECT_NEAR(result.log_ml, reference.log_evidence + 200 * kHalfLog2Pi,
              1e-10 * std::abs(reference.log_evidence));
}

TEST(FullStatisticsGaussian, OneSelectedColumnClosedForm) {
  const double beta = 3.0;
  const double a = 1.7;
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(12, 4, 61);
  const arma::vec targets =
      lumo_vex_test::GaussianTargets(basis, {2}, {2.0}, 0.3, 62);
  const Selection selection = Select(basis, targets, {2});
  const double projection = arma::dot(basis.col(2), targets);

  LumoVex engine = MakeEngine();
  const LumoVex::FullStatisticsResult result = engine.ComputeFullStatistics(
      basis, selection.phi, targets, selection.used, selection.basis_phi,
      selection.basis_targets, arma::vec(), arma::vec{a}, beta);

  // H = beta + a for a unit column; all values are a few operations apart.
  EXPECT_NEAR(result.sigma(0, 0), 1.0 / (beta + a), 1e-15);
  EXPECT_NEAR(result.mu[0], beta * projection / (beta + a), 1e-14);
  EXPECT_NEAR(result.gamma[0], beta / (beta + a), 1e-15);
  EXPECT_NEAR(result.s_in[2], beta * a / (beta + a), 1e-14);
  // Leaving the only column out leaves C = I / beta.
  EXPECT_NEAR(result.s_out[2], beta, 1e-13);
  EXPECT_NEAR(result.q_out[2], beta * projection, 1e-13);
}

TEST(FullStatisticsGaussian, SingleSampleClosedForm) {
  // N = 1, basis = phi = [1], alpha = beta = 1: H = 2 and the exact evidence
  // is N(t | 0, 2), so log_ml = -t^2/4 - log(2)/2 without the 2 pi term.
  for (const double t : {0.0, 1.0, -3.0}) {
    SCOPED_TRACE(t);
    LumoVex engine = MakeEngine();
    const LumoVex::FullStatisticsResult result = engine.ComputeFullStatistics(
        arma::mat{1.0}, arma::mat{1.0}, arma::vec{t}, arma::uvec{0},
        arma::mat{1.0}, arma::vec{t}, arma::vec(), arma::vec{1.0}, 1.0);
    EXPECT_NEAR(result.sigma(0, 0), 0.5, 1e-15);
    EXPECT_NEAR(result.mu[0], t / 2.0, 1e-15);
    EXPECT_NEAR(result.log_ml, -t * t / 4.0 - 0.5 * std::log(2.0), 1e-14);
  }
}

TEST(FullStatisticsGaussian, AllZeroUnselectedColumnHasSparsityBeta) {
  // An all-zero column keeps its zeros through the driver's normalisation;
  // the unit-length shortcut then gives S = beta, not phi^T C^-1 phi = 0.
  const double beta = 2.5;
  arma::mat basis = lumo_vex_test::UnitColumnBasis(10, 3, 71);
  basis.col(1).zeros();
  const arma::vec targets =
      lumo_vex_test::GaussianTargets(basis, {0}, {1.5}, 0.2, 72);
  const Selection selection = Select(basis, targets, {0});
  LumoVex engine = MakeEngine();
  const LumoVex::FullStatisticsResult result = engine.ComputeFullStatistics(
      basis, selection.phi, targets, selection.used, selection.basis_phi,
      selection.basis_targets, arma::vec(), arma::vec{0.8}, beta);
  EXPECT_DOUBLE_EQ(result.s_in[1], beta);
  EXPECT_EQ(result.q_in[1], 0.0);
  EXPECT_DOUBLE_EQ(result.factor[1], -beta);
}

// A Bernoulli recomputation of the selection `used`, its mode searched from
// zero; basis_phi and basis_targets are not read by this branch.
LumoVex::FullStatisticsResult BernoulliStatistics(const arma::mat& basis,
                                                  const arma::vec& labels,
                                                  const arma::uvec& used,
                                                  const arma::vec& alpha) {
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  LumoVex engine = MakeEngine(settings);
  return engine.ComputeFullStatistics(
      basis, basis.cols(used), labels, used, arma::mat(), arma::vec(),
      arma::vec(used.n_elem, arma::fill::zeros), alpha, kNaN);
}

// A basis wider than one block of the recomputation's passes (256 columns
// at 2048 rows): every block, the last one with the remainder, gives what
// the whole-basis products give.
TEST(FullStatisticsBernoulli, BasisInSeveralBlocksMatchesWholeProducts) {
  for (const arma::uword K : {257u, 513u, 515u, 1100u}) {
    SCOPED_TRACE(K);
    const arma::mat basis = lumo_vex_test::UnitColumnBasis(2048, K, 91);
    const arma::uvec used = {3, K - 1, 300 % K};
    const arma::vec labels =
        lumo_vex_test::BernoulliLabels(basis, used, {40.0, -30.0, 25.0}, 92);
    const arma::vec alpha = {0.5, 1.0, 2.0};
    const arma::mat phi = basis.cols(used);

    const LumoVex::FullStatisticsResult result =
        BernoulliStatistics(basis, labels, used, alpha);

    const arma::vec& w = result.bernoulli_weights;
    const arma::mat weighted_basis_phi = basis.t() * (phi.each_col() % w);
    const arma::vec predictor = phi * result.mu;
    const arma::vec q_in =
        basis.t() * (labels - 1.0 / (1.0 + arma::exp(-predictor)));
    const arma::vec s_in =
        arma::sum(arma::square(basis).eval().each_col() % w, 0).t() -
        arma::sum((weighted_basis_phi * result.sigma) % weighted_basis_phi, 1);
    EXPECT_TRUE(
        RelativelyNear(result.weighted_basis_phi, weighted_basis_phi, 1e-13));
    EXPECT_TRUE(RelativelyNear(result.q_in, q_in, 1e-12));
    EXPECT_TRUE(RelativelyNear(result.s_in, s_in, 1e-12));
  }
}

TEST(FullStatisticsBernoulli, MatchesLaplaceQuantitiesAtTheReturnedMode) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(50, 7, 81);
  // Columns of length 1 over 50 rows have entries ~0.14: weights of a few
  // units give predictors of order one, well inside the logistic's range.
  const arma::vec labels =
      lumo_vex_test::BernoulliLabels(basis, {0, 2, 4}, {6.0, -5.0, 4.0}, 82);
  const arma::uvec used = {4, 0, 2};
  const arma::vec alpha = {0.8, 1.5, 0.3};
  const arma::mat phi = basis.cols(used);

  const LumoVex::FullStatisticsResult result =
      BernoulliStatistics(basis, labels, used, alpha);
  ASSERT_EQ(result.mu.n_elem, 3u);
  const lumo_vex_test::DenseLaplacePosterior reference =
      lumo_vex_test::DenseLaplaceReference(basis, labels, used, alpha,
                                           result.mu);

  // The mode is only as exact as L-BFGS' stopping test (|gradient| < 1e-6);
  // strong convexity with modulus min(alpha) turns that into a distance.
  EXPECT_LT(arma::norm(reference.gradient), 1e-6);
  EXPECT_LE(arma::norm(result.mu -
                       lumo_vex_test::NewtonLogisticMode(phi, labels, alpha)),
            arma::norm(reference.gradient) / alpha.min() + 1e-13);

  // Everything below is evaluated at the returned mode itself, so no
  // optimiser tolerance enters: H is well conditioned (entries O(1), smallest
  // eigenvalue >= 0.3) and rounding stays near 1e-13.
  EXPECT_TRUE(
      RelativelyNear(result.bernoulli_weights, reference.weights, 1e-13));
  EXPECT_TRUE(arma::all(result.bernoulli_weights >= 0.0 &&
                        result.bernoulli_weights <= 0.25));
  EXPECT_TRUE(RelativelyNear(result.sigma, reference.sigma, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.s_in, reference.s_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.q_in, reference.q_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.gamma, reference.gamma, 1e-10));
  EXPECT_TRUE(RelativelyNear(result.weighted_basis_phi,
                             basis.t() * arma::diagmat(reference.weights) * phi,
                             1e-13));
  EXPECT_NEAR(result.log_ml, reference.log_evidence,
              1e-10 * std::abs(reference.log_evidence));

  // Leave-one-out factors from C_-k = B^-1 + Phi_-k A_-k^-1 Phi_-k^T. The
  // sparsity is exact at any point. The quality factor of the definition uses
  // the pseudo-targets and differs from the engine's residual form by
  // alpha/(alpha - S) * phi_k^T B Phi sigma gradient, which vanishes only at
  // the exact mode; bound it with the remaining gradient.
  EXPECT_TRUE(RelativelyNear(result.s_out, reference.s_out, 1e-10));
  const arma::mat b = arma::diagmat(reference.weights);
  for (arma::uword m = 0; m < used.n_elem; ++m) {
    SCOPED_TRACE(used[m]);
    const arma::vec column = basis.col(used[m]);
    const double s = result.s_in[used[m]];
    const double gradient_bound =
        std::abs(alpha[m] / (alpha[m] - s)) *
        arma::norm(reference.sigma * phi.t() * b * column) *
        arma::norm(reference.gradient);
    EXPECT_NEAR(result.q_out[used[m]], reference.q_out[used[m]],
                gradient_bound + 1e-10);
  }
  for (arma::uword k : {1u, 3u, 5u, 6u}) {
    EXPECT_EQ(result.s_out[k], result.s_in[k]);
    EXPECT_EQ(result.q_out[k], result.q_in[k]);
  }
  EXPECT_TRUE(RelativelyNear(result.factor,
                             arma::square(result.q_out) - result.s_out, 1e-14));
}

TEST(FullStatisticsGaussian, InconsistentArgumentsFailWithSizeErrors) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(20, 6, 71);
  const arma::vec targets = lumo_vex_test::UniformVector(20, -1.0, 1.0, 72);
  const Selection selection = Select(basis, targets, {4, 1});
  struct Case {
    const char* what;
    arma::uvec used;
    arma::mat basis_phi;
    arma::vec basis_targets;
    arma::vec alpha;
  };
  const arma::vec alpha = {1.0, 2.0};
  for (const Case& c : {Case{"index out of bounds",
                             {4, 6},
                             selection.basis_phi,
                             selection.basis_targets,
                             alpha},
                        Case{"subtraction", selection.used, selection.basis_phi,
                             selection.basis_targets.head(5), alpha},
                        Case{"addition", selection.used, selection.basis_phi,
                             selection.basis_targets, alpha.head(1)},
                        Case{"matrix multiplication", selection.used,
                             selection.basis_phi.head_cols(1),
                             selection.basis_targets, alpha}}) {
    SCOPED_TRACE(c.what);
    LumoVex engine = MakeEngine();
    EXPECT_THAT(
        [&] {
          engine.ComputeFullStatistics(basis, selection.phi, targets, c.used,
                                       c.basis_phi, c.basis_targets,
                                       arma::vec(), c.alpha, 2.0);
        },
        ThrowsMessage<std::exception>(HasSubstr(c.what)));
  }
}

TEST(FullStatistics, IndefinitePrecisionFailsCholesky) {
  // Gaussian: one unit column with alpha = -2 beta gives H = -beta.
  // Bernoulli: a zero column leaves the search at its start (zero gradient)
  // and H = diag(alpha) = -1.
  const arma::mat unit = lumo_vex_test::UnitColumnBasis(5, 1, 91);
  const arma::mat zero(5, 1, arma::fill::zeros);
  const arma::vec labels = {1.0, 0.0, 1.0, 1.0, 0.0};
  struct Case {
    Likelihood likelihood;
    const arma::mat* basis;
    double alpha;
    double beta;
  };
  for (const Case& c : {Case{Likelihood::Gaussian, &unit, -4.0, 2.0},
                        Case{Likelihood::Bernoulli, &zero, -1.0, kNaN}}) {
    SCOPED_TRACE(static_cast<int>(c.likelihood));
    EngineSettings settings;
    settings.likelihood = c.likelihood;
    LumoVex engine = MakeEngine(settings);
    const Selection selection = Select(*c.basis, labels, {0});
    EXPECT_THAT(
        [&] {
          engine.ComputeFullStatistics(
              *c.basis, selection.phi, labels, selection.used,
              selection.basis_phi, selection.basis_targets,
              arma::vec(1, arma::fill::zeros), arma::vec{c.alpha}, c.beta);
        },
        ThrowsMessage<std::runtime_error>(
            StrEq("chol(): decomposition failed")));
  }
}

}  // namespace
}  // namespace lumo_vex
