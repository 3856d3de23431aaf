// Internal to the engine: the recomputation from scratch of everything the
// loop knows about a selection, one function per likelihood. Both write into
// result, whose matrices may bring storage of the right size from an earlier
// pass; ComputeFullStatistics is the engine's public entry to them.
#pragma once

#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// The Gaussian posterior of the selection phi (working columns `used`, with
// basis_phi = basis^T phi and basis_targets = basis^T targets) at prior
// precisions alpha and noise precision beta, and every candidate's factors.
// products gives the inner products with the samples and n_samples the N of
// the evidence. bernoulli_weights is left as it is.
void ComputeGaussianStatistics(const InnerProducts& products, double n_samples,
                               const arma::mat& phi, const arma::uvec& used,
                               const arma::mat& basis_phi,
                               const arma::vec& basis_targets,
                               const arma::vec& alpha, double beta,
                               LumoVex::FullStatisticsResult& result);

// The Laplace approximation of the logistic model of the selection phi
// (working columns `used` of basis) at its mode, searched from mu_init, and
// every candidate's factors there; targets are the 0/1 labels.
void ComputeBernoulliStatistics(const arma::mat& basis, const arma::mat& phi,
                                const arma::vec& targets,
                                const arma::uvec& used,
                                const arma::vec& mu_init,
                                const arma::vec& alpha,
                                LumoVex::FullStatisticsResult& result);

}  // namespace lumo_vex
