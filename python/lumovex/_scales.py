"""Input scales learned from the data: one RBF length scale per input.

The sparse model's own evidence is a poor judge of a kernel's width: over a
range of widths it keeps rising as the kernel narrows, well past the width
that predicts best (and so does a leave-one-out score of the fitted sparse
model, whose selection has seen every point). The marginal likelihood of the
full-rank Gaussian process does not overfit that way, and with one length
scale per input it also tells the relevant inputs from the others. It costs
O(n^3) per step of its optimiser, so it is measured on a fixed sample of the
rows; the sparse model is then fitted on all of them with those scales.
"""

import warnings
from typing import NamedTuple

import numpy as np
from scipy import sparse

from ._numerics import SMALLEST_NORMAL, power_of_two_unit

# The Gaussian process sees at most this many rows: its cost grows as the
# cube of the rows, about a second for ten inputs at 300. With scales from
# 300 rows the sparse fit on all rows comes within 0.01 of the full
# process's mean R^2 on the suite of benchmarks/regression_suite.py (within
# 0.003 on friedman1 at 1000 rows, where the full process takes 20-70 s).
SCALE_ROWS = 300


class LearnedScales(NamedTuple):
    gamma: np.ndarray  # per input: 1 / (2 length_scale**2), the RBF width of that input
    noise_std: np.ndarray  # the process's noise in the units of y; one per column of a 2-D y


def scale_rows(n_rows, weights=None):
    """The rows the scales are learned on: all of them, or a fixed sample (in order).

    A fixed generator, so that the same data always get the same scales.
    Whole-number weights count as repeated rows: the sample is drawn from
    the positions of the repeated data and mapped back to the rows, so it
    is the sample of the repeated data. Other weights draw a row as often
    as its share of the weights.
    """
    if weights is None or np.all(weights == 1):
        if n_rows <= SCALE_ROWS:
            return np.arange(n_rows)
        return np.sort(np.random.default_rng(0).choice(n_rows, SCALE_ROWS, replace=False))
    if np.all(weights == np.round(weights)):
        ends = np.cumsum(weights.astype(np.int64))
        return np.searchsorted(ends, scale_rows(int(ends[-1])), side="right")
    rows = np.random.default_rng(0).choice(n_rows, SCALE_ROWS, p=weights / weights.sum())
    return np.sort(rows)


def learn_scales(X, y):
    """Length scales and noise of the Gaussian process that best explains (X, y).

    The process is ConstantKernel() * RBF(one length scale per input) +
    WhiteKernel() with standardised targets, fitted by scikit-learn on
    inputs divided by their standard deviation (so its search starts from,
    and is bounded relative to, the spread of each input). An input the
    targets do not depend on gets a length scale at the upper bound, 1e5
    standard deviations: its width is then about 5e-11 / variance, which
    leaves the kernel flat along it.
    """
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel

    X = X.toarray() if sparse.issparse(X) else np.asarray(X, dtype=np.float64)
    # Each input over a power of two near its magnitude first, so that
    # neither its squares nor its mean leave double precision.
    unit = np.array([power_of_two_unit(top) if top > 0 else 1.0 for top in np.abs(X).max(axis=0)])
    spread = (X / unit).std(axis=0) * unit
    spread[spread == 0] = 1.0  # a constant input: any scale leaves it flat
    kernel = ConstantKernel() * RBF(np.ones(X.shape[1])) + WhiteKernel()
    process = GaussianProcessRegressor(kernel, normalize_y=True)
    with warnings.catch_warnings():
        # An irrelevant input's length scale ends at its bound, which is the
        # answer here, not a failure; the optimiser's own iteration limit
        # leaves scales that are as good for a sparse fit.
        warnings.simplefilter("ignore", ConvergenceWarning)
        process.fit(X / spread, y)
    fitted = process.kernel_
    length_scale = np.broadcast_to(fitted.k1.k2.length_scale, spread.shape) * spread
    with np.errstate(over="ignore", under="ignore", divide="ignore"):
        gamma = 1.0 / (2.0 * length_scale**2)
    if not np.all((SMALLEST_NORMAL <= gamma) & (gamma < np.inf)):
        _out_of_range(X)
    # normalize_y divides each column of y by its standard deviation, so
    # the noise level is a variance in those units.
    noise_std = np.sqrt(fitted.k2.noise_level) * np.std(y, axis=0)
    return LearnedScales(gamma, noise_std)


def _out_of_range(X):
    raise ValueError(
        f'gamma="learn" gives widths that leave double precision for inputs of magnitude '
        f"{float(np.abs(X).max()):.3g}; rescale X (StandardScaler, say) or pass a float gamma"
    )
