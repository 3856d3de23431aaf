"""The predictive variance of a small regression fit, calibrated on held-out rows.

A sparse model's uncertainty about its function lives only in the span of
its few kept functions: its variance is too small by a factor of 2-8 on
small problems, and most of all where the function part is largest, at the
edges of the data (friedman1 at 200 rows, seed 0: the sparse model's function
variance is 0.4 of the full Gaussian process's, its squared error 4 times
that variance, and a quarter of the test points, those of the largest
function variance, fall inside the 90% interval 0.78 of the time). Its noise
estimate is not what is wrong: within 10% of the true noise there. So the
function part is scaled by one factor, fitted by the held-out predictive
likelihood of K-fold refits of the whole fit with the input scales held.
"""

import numpy as np
from scipy.optimize import minimize_scalar

# Ten folds: the refits see 90% of the rows, so their variances are close
# to the full fit's (five folds gave the same mean coverage on the suite of
# benchmarks/regression_suite.py, seeds 0-4, and a lowest problem of 0.850
# against 0.857).
FOLDS = 10

# The rows (observations, counting weights) up to which a fit calibrates:
# there ten refits cost at most about as much as learning the input scales
# (16% more fit time over the suite of benchmarks/regression_suite.py, 0.6 s
# on friedman3 at 1000 rows); beyond it the function part is small
# next to the noise and the intervals hold without it. At least two
# held-out rows per fold are needed for a factor at all.
CALIBRATION_ROWS = 1000
LEAST_ROWS = 2 * FOLDS

# The factor is searched on log(factor) in [0, log(1e6)]: only inflating,
# the sparse model's own variance being the least it can honestly claim.
_LARGEST_FACTOR = 1e6


def calibrates(observations):
    """Whether a fit of this many observations calibrates its function variance."""
    return LEAST_ROWS <= observations <= CALIBRATION_ROWS


def fold_counts(n_rows, weights=None):
    """How many observations of each row each fold holds out: (FOLDS, n_rows).

    A fixed permutation deals the observations to the folds in turn, so the
    same data always get the same folds. Whole-number weights count as
    repeated rows: the observations are the positions of the repeated data,
    and a row's copies may go to different folds, as the repeated data's
    would. Other weights keep each row whole in one fold, holding out its
    weight.
    """
    if weights is None or np.all(weights == np.round(weights)):
        repeats = np.ones(n_rows, dtype=np.int64) if weights is None else weights.astype(np.int64)
        row_of = np.repeat(np.arange(n_rows), repeats)
        fold_of = np.random.default_rng(0).permutation(row_of.size) % FOLDS
        counts = np.zeros((FOLDS, n_rows))
        np.add.at(counts, (fold_of, row_of), 1.0)
        return counts
    fold_of = np.random.default_rng(0).permutation(n_rows) % FOLDS
    counts = np.zeros((FOLDS, n_rows))
    counts[fold_of, np.arange(n_rows)] = weights
    return counts


def function_variance_factor(squared_errors, noise_variances, function_variances, counts):
    """The factor c >= 1 that maximises the held-out log likelihood.

    Each held-out row i, counted counts[i] times, has the density of its
    target under N(mean_i, noise_i + c * function_i) of the refit that did
    not see it. A Brent search on log(c); deterministic.
    """

    def negative_log_likelihood(log_factor):
        variance = noise_variances + np.exp(log_factor) * function_variances
        return counts @ (np.log(variance) + squared_errors / variance)

    found = minimize_scalar(
        negative_log_likelihood, bounds=(0.0, np.log(_LARGEST_FACTOR)), method="bounded"
    )
    # The search never evaluates its bounds; the model's own variance is
    # kept when the data do not ask for more.
    if negative_log_likelihood(0.0) <= found.fun:
        return 1.0
    return float(np.exp(found.x))
