#include <gtest/gtest.h>

#include "columns.hpp"

namespace lumo_vex {
namespace {

// Grows a matrix from one column past several reallocations, deletes at the
// front, middle and back, and checks the contents against Armadillo's own
// insert_cols/shed_col; the allocation must be reused once it is large enough.
TEST(Columns, AppendAndRemoveMatchArmadilloAndReuseTheAllocation) {
  for (const arma::uword rows : {1u, 3u, 40u}) {
    SCOPED_TRACE(rows);
    arma::arma_rng::set_seed(rows);
    arma::mat ours(rows, 1, arma::fill::randn);
    arma::mat reference = ours;
    for (int i = 0; i < 20; ++i) {
      const arma::vec column(rows, arma::fill::randn);
      AppendColumn(ours, column);
      reference.insert_cols(reference.n_cols, column);
      ASSERT_TRUE(arma::approx_equal(ours, reference, "absdiff", 0.0));
    }
    const double* storage = ours.memptr();
    for (const arma::uword col : {0u, 9u, 18u}) {
      RemoveColumn(ours, col);
      reference.shed_col(col);
      ASSERT_TRUE(arma::approx_equal(ours, reference, "absdiff", 0.0));
    }
    AppendColumn(ours, arma::vec(rows, arma::fill::ones));
    reference.insert_cols(reference.n_cols, arma::vec(rows, arma::fill::ones));
    EXPECT_TRUE(arma::approx_equal(ours, reference, "absdiff", 0.0));
    if (rows * ours.n_cols > arma::arma_config::mat_prealloc)
      EXPECT_EQ(ours.memptr(), storage);  // no new block for the regrowth
  }
}

TEST(Columns, ErrorsAreArmadillos) {
  arma::mat matrix(30, 2, arma::fill::ones);
  EXPECT_THROW(RemoveColumn(matrix, 2), std::out_of_range);
  EXPECT_THROW(AppendColumn(matrix, arma::vec(29)), std::logic_error);
  EXPECT_EQ(matrix.n_cols, 2u);
}

TEST(Columns, ResizeWithSpareColumnsKeepsTheBlockWhenShrinkingAndRegrowing) {
  arma::mat matrix;
  ResizeWithSpareColumns(matrix, 50, 4);
  const double* storage = matrix.memptr();
  ResizeWithSpareColumns(matrix, 50, 8);  // within the spare columns
  EXPECT_EQ(matrix.memptr(), storage);
  ResizeWithSpareColumns(matrix, 50, 3);
  EXPECT_EQ(matrix.memptr(), storage);
  EXPECT_EQ(matrix.n_cols, 3u);
}

}  // namespace
}  // namespace lumo_vex
