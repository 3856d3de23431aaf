// Internal to the engine: the checks that the sufficient statistics handed to
// InferenceFromStatistics can come from data at all.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

#include <functional>

namespace lumo_vex {

// Gram matrix of the columns [basis, ones (with a bias), targets], the bias
// column last among the working columns; the gram block is symmetrised, since
// sums over row blocks need not be bitwise symmetric.
arma::mat AugmentedGram(const arma::mat& gram, const arma::vec& basis_targets,
                        double targets_sum_squares, double targets_sum,
                        double n_samples, bool use_bias,
                        const arma::vec& basis_sums);

// Throws std::invalid_argument naming the argument at fault when the
// statistics cannot be the inner products of n_samples rows of columns
// [basis, (ones,) targets]: a non-finite value, an asymmetric or indefinite
// gram beyond rounding, a negative squared length, targets_sum_squares below
// the targets' projection onto the basis, sums too large for n_samples, or
// (with the noise learned) more independent columns than n_samples. The
// shapes must already agree.
// O(K^2), plus one Cholesky factorisation of the (K + 1) x (K + 1) Gram matrix
// of all columns (O(K^3 / 3)), taken a panel of columns at a time with
// interrupt (when set) asked between panels: at a few thousand columns it
// takes seconds.
void CheckStatistics(const arma::mat& gram, const arma::vec& basis_targets,
                     double targets_sum_squares, double targets_sum,
                     double n_samples, bool use_bias, bool fixed_noise,
                     const arma::vec& basis_sums,
                     const std::function<void()>& interrupt);

}  // namespace lumo_vex
