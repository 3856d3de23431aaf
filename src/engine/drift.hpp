// Internal to the engine: how far the incrementally updated Gaussian model
// has drifted from the exact posterior of its own selection.
#pragma once

#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// How far a running Gaussian state is from the exact posterior of its
// selection (used, alpha, beta) on n_samples samples. Both are NaN when the
// exact posterior cannot be factorised.
struct Drift {
  // |running log_ml - exact log evidence| / (|exact| + 1)
  double evidence;
  // ||U (mu - mu*)|| / ||U mu*||, U^T U = H: the error of the mean in the
  // norm of the posterior precision (what it costs the evidence), relative.
  double mean;
  arma::vec exact_mean;  // mu*, by triangular solves with U
  double exact_log_ml;   // the exact log evidence
};
// The samples' inner products come from products.
Drift GaussianDrift(const LumoVex::ModelState& state,
                    const InnerProducts& products, double n_samples,
                    double log_ml);

// The change of the exact log evidence that the chosen action (Reestimate
// or Delete at position, Add of candidate with new_alpha) makes: the
// evidence of the selection after the action less that of the state's
// selection, both evaluated from quantities that are never updated
// incrementally (rows of basis_phi, basis_targets = basis^T targets, alpha
// and beta, and the samples' inner products from products: with samples the
// selected columns and the added column of basis, from statistics the
// diagonal of their Gram matrix). `before` is NaN when the state's precision
// cannot be factorised, `gain` also when the new one cannot.
struct ExactChange {
  double before;
  double gain;
};
ExactChange ExactGain(const LumoVex::ModelState& state,
                      const InnerProducts& products, const arma::mat& basis,
                      const arma::mat& basis_targets, double n_samples,
                      Action action, arma::uword candidate,
                      arma::uword position, double new_alpha);

// Work of one ExactGain call, in the units of IterationWork.
double ExactGainWork(arma::uword N, arma::uword M);

// Floating-point work of one GaussianDrift call, in the units of IterationWork.
double DriftCheckWork(arma::uword N, arma::uword M);

// Floating-point work of one Gaussian iteration that performed action.
double IterationWork(Action action, arma::uword N, arma::uword K,
                     arma::uword M);

}  // namespace lumo_vex
