"""scikit-learn estimators on top of the LumoVex engine.

`LumoVexRegressor`, `LumoVexClassifier` and `LumoVexPoissonRegressor` turn
inputs into a candidate basis (a kernel column per training point, or the
input features themselves), let the engine keep the few columns that maximise
the marginal likelihood, and predict with the posterior of those columns'
weights.

Each estimator has its own module; `_base` holds what they share,
`_engine_run` runs the engine and lays out its result, `_feedback` prints
progress and explains iteration limits. Kernels, validation and Dask arrays
are the package's `_kernels`, `_validation` and `_dask`.
"""

from ._classifier import LumoVexClassifier
from ._poisson import LumoVexPoissonRegressor
from ._regressor import LumoVexRegressor

__all__ = ["LumoVexClassifier", "LumoVexPoissonRegressor", "LumoVexRegressor"]
