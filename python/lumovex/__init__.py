"""LumoVex: sparse Bayesian learning with the fast marginal-likelihood algorithm.

The engine (`LumoVex`) selects a small set of relevant columns of a design
matrix and returns their posterior; `Gaussian` is regression, `Bernoulli`
binary classification, `Poisson` counts. `LumoVexRegressor`,
`LumoVexClassifier` and `LumoVexPoissonRegressor` are scikit-learn
estimators built on it.
"""

from importlib.metadata import PackageNotFoundError, version

from _lumovex_bindings import Bernoulli, Gaussian, Likelihood, LumoVex, Poisson

from .estimators import LumoVexClassifier, LumoVexPoissonRegressor, LumoVexRegressor

try:
    __version__ = version("lumovex")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Bernoulli",
    "Gaussian",
    "Likelihood",
    "LumoVex",
    "LumoVexClassifier",
    "LumoVexPoissonRegressor",
    "LumoVexRegressor",
    "Poisson",
]
