#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.hpp"
#include "logistic.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::SameBits;

TEST(Logistic, HelpersAreFiniteWithoutClamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const arma::vec a = {0.0, 1000.0, -1000.0, nan};
  const arma::vec sigmoid = Sigmoid(a);
  const arma::vec softplus = Softplus(a);
  const arma::vec weights = LogisticWeights(a);

  EXPECT_EQ(sigmoid[0], 0.5);
  EXPECT_EQ(softplus[0], std::log(2.0));
  EXPECT_EQ(weights[0], 0.25);
  EXPECT_EQ(sigmoid[1], 1.0);
  EXPECT_EQ(softplus[1], 1000.0);
  EXPECT_EQ(weights[1], 0.0);  // underflows instead of overflowing
  EXPECT_EQ(sigmoid[2], 0.0);
  EXPECT_EQ(softplus[2], 0.0);
  EXPECT_EQ(weights[2], 0.0);
  // A NaN predictor belongs to neither branch of the two-sided forms.
  EXPECT_EQ(sigmoid[3], 0.0);
  EXPECT_EQ(softplus[3], 0.0);
  EXPECT_TRUE(std::isnan(weights[3]));
}

// Predictors at the edges of the two-branch forms and of exp's range, then
// ordinary ones; 227 in all, so a vector pass leaves a remainder.
arma::vec EdgeAndOrdinaryPredictors() {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // clang-format off
  const arma::vec edges = {0.0,    -0.0,   tiny,   -tiny,  1e-300, -1e-300, 1e-17,
                           -1e-17, 0.5,    -0.5,   36.7,   -36.7,  37.5,    -37.5,
                           708.0,  -708.0, 709.8,  -709.8, 745.2,  -745.2,  746.0,
                           -746.0, 1e300,  -1e300, inf,    -inf,
                           std::numeric_limits<double>::quiet_NaN()};
  // clang-format on
  return arma::join_cols(edges,
                         lumo_vex_test::UniformVector(200, -40.0, 40.0, 5));
}

// The recomputation uses the fused per-sample form; its results must be the
// helpers' to the bit.
TEST(Logistic, FusedTermsEqualTheHelpersToTheBit) {
  const arma::vec a = EdgeAndOrdinaryPredictors();
  const arma::vec sigmoid = Sigmoid(a);
  const arma::vec softplus = Softplus(a);
  const arma::vec weights = LogisticWeights(a);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    SCOPED_TRACE(a[i]);
    const LogisticTerms terms = EvaluateLogistic(a[i]);
    EXPECT_TRUE(SameBits(terms.sigmoid, sigmoid[i])) << terms.sigmoid;
    EXPECT_TRUE(SameBits(terms.softplus, softplus[i])) << terms.softplus;
    EXPECT_TRUE(SameBits(LogisticWeightFrom(a[i], terms), weights[i]));
  }
}

// The mode search's terms come from vector exp and log1p where the processor
// has them: the same as the per-sample form's within a few ulp (an absolute
// ulp of the smallest numbers where exp's result is subnormal), and exactly
// the same at NaN, infinities and zero.
TEST(Logistic, WholePredictorTermsAgreeWithThePerSampleForm) {
  const arma::vec a = EdgeAndOrdinaryPredictors();
  arma::vec sigmoid(3, arma::fill::value(7.0));  // resized and overwritten
  arma::vec softplus;
  EvaluateLogisticTerms(a, sigmoid, softplus);
  ASSERT_EQ(sigmoid.n_elem, a.n_elem);
  ASSERT_EQ(softplus.n_elem, a.n_elem);
  constexpr double kUlps = 4.0;
  const double eps = std::numeric_limits<double>::epsilon();
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    SCOPED_TRACE(a[i]);
    const LogisticTerms terms = EvaluateLogistic(a[i]);
    if (std::isnan(a[i]) || std::isinf(a[i]) || a[i] == 0.0) {
      EXPECT_TRUE(SameBits(sigmoid[i], terms.sigmoid)) << sigmoid[i];
      EXPECT_TRUE(SameBits(softplus[i], terms.softplus)) << softplus[i];
      continue;
    }
    EXPECT_NEAR(sigmoid[i], terms.sigmoid,
                kUlps * eps * terms.sigmoid + 2.0 * tiny);
    EXPECT_NEAR(softplus[i], terms.softplus,
                kUlps * eps * terms.softplus + 2.0 * tiny);
  }
}

// The objective keeps its intermediates between evaluations; an evaluation
// must not depend on what the object computed before.
TEST(Logistic, ObjectiveEvaluationsAreIndependentOfEarlierOnes) {
  const arma::mat phi = 3.0 * lumo_vex_test::UnitColumnBasis(40, 3, 7);
  const arma::vec labels =
      lumo_vex_test::BernoulliLabels(phi, {0, 1, 2}, {1.0, -2.0, 0.5}, 8);
  const arma::vec alpha = {0.5, 1.0, 2.0};
  const arma::vec x = lumo_vex_test::UniformVector(3, -2.0, 2.0, 9);

  LogisticRegressionWithPriorFunction fresh(phi, labels, alpha);
  arma::mat expected_gradient;
  const double expected = fresh.EvaluateWithGradient(x, expected_gradient);

  LogisticRegressionWithPriorFunction reused(phi, labels, alpha);
  arma::mat gradient;
  reused.EvaluateWithGradient(arma::vec{40.0, -40.0, 1.0}, gradient);
  const double value = reused.EvaluateWithGradient(x, gradient);
  EXPECT_TRUE(SameBits(value, expected));
  ASSERT_EQ(gradient.n_elem, 3u);
  for (arma::uword j = 0; j < 3; ++j)
    EXPECT_TRUE(SameBits(gradient[j], expected_gradient[j]));
}

}  // namespace
}  // namespace lumo_vex
