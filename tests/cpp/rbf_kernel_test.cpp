#include <gtest/gtest.h>

#include <cmath>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

// 37 points, so that a vector pass over a column leaves a remainder.
TEST(RbfKernel, MatchesTheFormulaAndIsExactOnItsOwnPoints) {
  arma::arma_rng::set_seed(7);
  const arma::mat points = arma::randn(3, 37);
  const arma::mat centres = 2.0 * arma::randn(3, 5);
  const double gamma = 0.4;
  arma::mat values;
  RbfKernel(points, centres, gamma, false, values);
  ASSERT_EQ(values.n_rows, 37u);
  ASSERT_EQ(values.n_cols, 5u);
  for (arma::uword j = 0; j < 5; ++j)
    for (arma::uword i = 0; i < 37; ++i) {
      const double squared =
          arma::accu(arma::square(points.col(i) - centres.col(j)));
      EXPECT_NEAR(values(i, j), std::exp(-gamma * squared),
                  1e-13 * std::exp(-gamma * squared));
    }

  // Written into caller memory of the right size, as the binding does.
  arma::vec memory(37 * 37);
  arma::mat own(memory.memptr(), 37, 37, false, true);
  RbfKernel(points, points, gamma, true, own);
  EXPECT_TRUE(arma::all(own.diag() == 1.0));
  EXPECT_EQ(memory[1], own(1, 0));
}

TEST(RbfKernel, RefusesCentresOfAnotherDimension) {
  arma::mat values;
  EXPECT_THROW(RbfKernel(arma::mat(3, 4), arma::mat(2, 4), 1.0, false, values),
               std::invalid_argument);
}

}  // namespace
}  // namespace lumo_vex
