#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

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

}  // namespace
}  // namespace lumo_vex
