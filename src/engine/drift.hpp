// Internal to the engine: how far the incrementally updated Gaussian model
// has drifted from the exact posterior of its own selection.
#pragma once

#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// Relative error of the running log marginal likelihood against the exact
// log evidence of (used, alpha, beta) on n_samples samples; NaN when the
// exact posterior cannot be factorised.
double GaussianDrift(const LumoVex::ModelState& state,
                     const InnerProducts& products, double n_samples,
                     double log_ml);

// Floating-point work of one GaussianDrift call, in the units of IterationWork.
double DriftCheckWork(arma::uword N, arma::uword M);

// Floating-point work of one Gaussian iteration that performed action.
double IterationWork(Action action, arma::uword N, arma::uword K,
                     arma::uword M);

}  // namespace lumo_vex
