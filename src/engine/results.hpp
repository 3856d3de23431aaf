// Internal to the engine: how a run's final model becomes the result members.
#pragma once

#include <vector>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// The final model back on the caller's scales, ordered by column index.
// Everything is built in locals first so that a failure leaves the previous
// results intact.
void WriteResults(LumoVex& engine, const LumoVex::ModelState& state,
                  const arma::vec& scales, const std::vector<double>& trace,
                  int performed, int run_status);

}  // namespace lumo_vex
