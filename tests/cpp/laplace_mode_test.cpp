// The logistic objective and the Laplace posterior mode, against central
// finite differences, a direct evaluation of the log posterior, an
// independent Newton solve and the one-sample closed form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::RelativelyNear;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Negative log posterior written the textbook way, with log of the
// probabilities; fine for the moderate predictors used here.
double DirectNegativeLogPosterior(const arma::mat& phi, const arma::vec& labels,
                                  const arma::vec& alpha, const arma::vec& x) {
  const arma::vec y = 1.0 / (1.0 + arma::exp(-phi * x));
  return 0.5 * arma::dot(alpha, arma::square(x)) -
         arma::accu(labels % arma::log(y) +
                    (1.0 - labels) % arma::log(1.0 - y));
}

struct LogisticProblem {
  arma::mat phi;
  arma::vec labels;
  arma::vec alpha;
};

// Columns scaled to length 3 so that the predictors reach a few units and the
// objective is far from its quadratic approximation.
LogisticProblem MakeProblem(arma::uword n, arma::uword m, std::uint64_t seed) {
  LogisticProblem problem;
  problem.phi = 3.0 * lumo_vex_test::UnitColumnBasis(n, m, seed);
  problem.labels = lumo_vex_test::BernoulliLabels(
      problem.phi, arma::regspace<arma::uvec>(0, m - 1),
      lumo_vex_test::UniformVector(m, -1.5, 1.5, seed + 1), seed + 2);
  problem.alpha = lumo_vex_test::UniformVector(m, 0.2, 3.0, seed + 3);
  return problem;
}

TEST(LogisticObjective, ValueAndGradientMatchDirectEvaluation) {
  LogisticProblem problem = MakeProblem(25, 3, 11);
  LogisticRegressionWithPriorFunction objective(problem.phi, problem.labels,
                                                problem.alpha);
  for (const std::uint64_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE(seed);
    const arma::vec x = lumo_vex_test::UniformVector(3, -2.0, 2.0, seed);
    arma::mat gradient(7, 2,
                       arma::fill::value(99.0));  // resized and overwritten
    const double value = objective.EvaluateWithGradient(x, gradient);

    const double direct = DirectNegativeLogPosterior(
        problem.phi, problem.labels, problem.alpha, x);
    // Same quantity, different floating-point route: a few ulps of ~20.
    EXPECT_NEAR(value, direct, 1e-12 * std::abs(direct));

    // Central differences with h = 1e-5: truncation h^2 |f'''| / 6 < 1e-9 and
    // rounding eps |f| / h ~ 5e-10 for |f| ~ 20, so 1e-7 is ample.
    const double h = 1e-5;
    arma::vec numeric(3);
    for (arma::uword j = 0; j < 3; ++j) {
      arma::vec forward = x;
      arma::vec backward = x;
      forward[j] += h;
      backward[j] -= h;
      numeric[j] = (DirectNegativeLogPosterior(problem.phi, problem.labels,
                                               problem.alpha, forward) -
                    DirectNegativeLogPosterior(problem.phi, problem.labels,
                                               problem.alpha, backward)) /
                   (2.0 * h);
    }
    ASSERT_EQ(gradient.n_rows, 3u);
    ASSERT_EQ(gradient.n_cols, 1u);
    EXPECT_LT(arma::norm(arma::vec(gradient) - numeric, "inf"), 1e-7);
  }
}

TEST(LogisticObjective, AtZeroIsNLogTwoWithResidualGradient) {
  LogisticProblem problem = MakeProblem(17, 4, 31);
  LogisticRegressionWithPriorFunction objective(problem.phi, problem.labels,
                                                problem.alpha);
  arma::mat gradient;
  const double value =
      objective.EvaluateWithGradient(arma::zeros<arma::mat>(4, 1), gradient);
  EXPECT_NEAR(value, 17.0 * std::log(2.0), 1e-13);
  EXPECT_TRUE(RelativelyNear(gradient, problem.phi.t() * (0.5 - problem.labels),
                             1e-14));
}

TEST(LaplacePosteriorMode, MatchesNewtonModeFromAnyStart) {
  LogisticProblem problem = MakeProblem(60, 4, 41);
  const arma::vec newton = lumo_vex_test::NewtonLogisticMode(
      problem.phi, problem.labels, problem.alpha);
  for (const arma::vec& start : {arma::vec(4, arma::fill::zeros),
                                 arma::vec{4.0, -4.0, 4.0, -4.0}, newton}) {
    SCOPED_TRACE(start.t());
    const LaplaceModeResult result =
        LaplacePosteriorMode(problem.phi, problem.labels, start, problem.alpha,
                             Likelihood::Bernoulli);
    ASSERT_EQ(result.mu.n_elem, 4u);

    const arma::vec y = 1.0 / (1.0 + arma::exp(-problem.phi * result.mu));
    const arma::vec gradient =
        problem.phi.t() * (y - problem.labels) + problem.alpha % result.mu;
    // L-BFGS stops once the gradient norm falls below 1e-6; its other exits
    // (stalled relative decrease at 1e-15) only fire closer still.
    EXPECT_LT(arma::norm(gradient), 1e-6);
    // The objective is strongly convex with modulus min(alpha), so the
    // distance to the exact mode is at most |gradient| / min(alpha).
    EXPECT_LE(arma::norm(result.mu - newton),
              arma::norm(gradient) / problem.alpha.min() + 1e-13);

    // The factor belongs to the returned point exactly: no tolerance from
    // the optimiser enters here, only rounding in an M x M product.
    const arma::mat hessian =
        problem.phi.t() * arma::diagmat(y % (1.0 - y)) * problem.phi +
        arma::diagmat(problem.alpha);
    const arma::mat& upper = result.hessian_chol;
    ASSERT_EQ(upper.n_rows, 4u);
    ASSERT_EQ(upper.n_cols, 4u);
    EXPECT_TRUE(RelativelyNear(upper.t() * upper, hessian, 1e-13));
    EXPECT_TRUE(arma::all(arma::vectorise(arma::trimatl(upper, -1)) == 0.0));
    EXPECT_TRUE(arma::all(upper.diag() > 0.0));
  }
}

TEST(LaplacePosteriorMode, SingleSampleClosedForm) {
  // phi = [1], t = [1], alpha = [1]: the mode solves sigmoid(x) + x - 1 = 0.
  double root = 0.0;
  for (int step = 0; step < 50; ++step) {
    const double y = 1.0 / (1.0 + std::exp(-root));
    root -= (y + root - 1.0) / (y * (1.0 - y) + 1.0);
  }
  ASSERT_NEAR(root, 0.401, 1e-3);

  const LaplaceModeResult result =
      LaplacePosteriorMode(arma::mat{1.0}, arma::vec{1.0}, arma::vec{0.0},
                           arma::vec{1.0}, Likelihood::Bernoulli);
  // Gradient tolerance 1e-6 and curvature >= 1 bound the error by 1e-6.
  EXPECT_NEAR(result.mu[0], root, 1e-6);
  const double y = 1.0 / (1.0 + std::exp(-root));
  // d sqrt(1 + w(x)) / dx is below 0.03, so the same bound carries over.
  EXPECT_NEAR(result.hessian_chol(0, 0), std::sqrt(1.0 + y * (1.0 - y)), 1e-6);
  EXPECT_NEAR(result.hessian_chol(0, 0), 1.114, 1e-3);
}

TEST(LaplacePosteriorMode, RejectsGaussianBeforeAnyComputation) {
  // Inconsistent shapes: any arithmetic would fail with a size error first.
  const arma::mat phi(3, 2, arma::fill::ones);
  const arma::vec targets(5, arma::fill::ones);
  const arma::vec mu_init(1, arma::fill::zeros);
  const arma::vec alpha(4, arma::fill::ones);
  EXPECT_THAT(
      [&] {
        LaplacePosteriorMode(phi, targets, mu_init, alpha,
                             Likelihood::Gaussian);
      },
      ThrowsMessage<std::invalid_argument>(
          StrEq("LaplacePosteriorMode got unknown likelihood")));
}

}  // namespace
}  // namespace lumo_vex
