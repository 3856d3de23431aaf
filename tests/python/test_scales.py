"""Learned input scales (gamma="learn", the regressor's default)."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import make_friedman1
from sklearn.metrics import r2_score
from sklearn.preprocessing import StandardScaler

from lumovex import LumoVexRegressor
from lumovex._kernels import kernel_matrix
from lumovex.estimators._base import DesignParams
from lumovex.estimators._calibration import fold_counts, function_variance_factor
from lumovex.estimators._engine_run import centre_columns


def _dense_rbf(gamma, train=None):
    """exp(-sum_j gamma_j (a_j - b_j)**2) as a callable kernel; centred on train's rows if given."""
    root = np.sqrt(gamma)

    def kernel(A, B):
        return np.exp(-((((A[:, None, :] - B[None]) * root) ** 2).sum(-1)))

    if train is None:
        return kernel
    return lambda A, B: kernel(A, B) - kernel(train, B).mean(axis=0)


def _split(X, y, n):
    scaler = StandardScaler().fit(X[:n])
    return scaler.transform(X[:n]), y[:n], scaler.transform(X[n:]), y[n:]


def test_learned_scales_tell_relevant_inputs_and_give_the_posterior_they_report():
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, (120, 5))
    y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2 + 0.05 * rng.standard_normal(120)
    reg = LumoVexRegressor().fit(X, y)
    assert reg.gamma_.shape == (5,)
    # Inputs 2-4 do not matter: their widths are far below those of 0 and 1.
    assert reg.gamma_[2:].max() < 1e-3 * reg.gamma_[:2].min()
    # The model is the one its attributes describe, computed here densely
    # from them: phi = the kernel of the learned widths at the kept centres,
    # then 1; the posterior is the Gaussian one of those columns with
    # precisions alpha_ (and the bias's almost flat prior) and noise beta_.
    X_new = rng.uniform(-1, 1, (9, 5))
    phi = np.column_stack([_dense_rbf(reg.gamma_)(X_new, reg.support_vectors_), np.ones(9)])
    mean, std = reg.predict(X_new, return_std=True)
    np.testing.assert_allclose(mean, phi @ np.append(reg.coef_, reg.intercept_), atol=1e-10)
    function = reg.function_variance_factor_ * ((phi @ reg.sigma_) * phi).sum(1)
    np.testing.assert_allclose(std, np.sqrt(1 / reg.beta_ + function))
    train = np.column_stack([_dense_rbf(reg.gamma_)(X, reg.support_vectors_), np.ones(120)])
    scale2 = y.var()
    precisions = np.append(reg.alpha_, 2.0**-52 * 120 / scale2)
    # The covariance is mapped back from centred columns, and the last run
    # works from their Gram matrix: exact up to the conditioning of the
    # precision matrix (smooth columns, 1e-6 seen).
    np.testing.assert_allclose(
        reg.sigma_,
        np.linalg.inv(np.diag(precisions) + reg.beta_ * train.T @ train),
        rtol=1e-5,
        atol=1e-8 * np.abs(reg.sigma_).max(),
    )
    np.testing.assert_allclose(
        np.append(reg.coef_, reg.intercept_), reg.beta_ * reg.sigma_ @ train.T @ y, rtol=1e-5
    )
    # A sparse X: the same widths and the same model. Its kernel is
    # scikit-learn's evaluation, which rounds otherwise, and smooth columns
    # amplify that (3e-7 seen on targets of order 1).
    from_sparse = LumoVexRegressor().fit(sp.csr_matrix(X), y)
    np.testing.assert_array_equal(from_sparse.gamma_, reg.gamma_)
    np.testing.assert_allclose(from_sparse.predict(X_new), mean, rtol=1e-5, atol=1e-6)


# Smooth problems where the learned widths are long. The same widths given
# to the engine as they are stall: "neither" is the kernel of the learned
# widths, noise learned; "centred" its columns minus their means, noise
# learned; "noise held" the plain columns with the noise fixed at the
# learned one. The default does both.
def _linear(n):
    rng = np.random.default_rng(100)
    X = rng.uniform(-1, 1, (n + 500, 3))
    return X, X[:, 0] + 0.5 * X[:, 1] + 0.05 * rng.standard_normal(n + 500)


@pytest.mark.parametrize(
    "data, stalled",
    [
        # Every column is more than 0.999 aligned with the bias (a constant),
        # so the engine defers them all and keeps none: centring is the cure.
        (_linear(50), {"neither": 0.1, "noise held": 0.1}),
        # Friedman1 at 50 rows, noise 0.3: a noise re-estimated from the
        # first two functions (about 4.8, against 0.3) leaves no single
        # further function worth adding; centred columns alone stall there,
        # and so do plain ones with the noise held, on their alignment.
        (
            make_friedman1(550, noise=0.3, random_state=0),
            {"neither": 0.5, "centred": 0.5, "noise held": 0.6},
        ),
    ],
)
def test_smooth_learned_widths_do_not_stall_the_run(data, stalled):
    X_train, y_train, X_test, y_test = _split(*data, 50)
    with warnings.catch_warnings():
        # Friedman1's 19 functions of 50 rows leave too few to learn the
        # noise beside them: the process's noise is kept, without a warning.
        warnings.simplefilter("error")
        reg = LumoVexRegressor().fit(X_train, y_train)
    assert r2_score(y_test, reg.predict(X_test)) > 0.95
    noise = 1 / np.sqrt(reg.beta_)
    variants = {
        "neither": LumoVexRegressor(kernel=_dense_rbf(reg.gamma_)),
        "centred": LumoVexRegressor(kernel=_dense_rbf(reg.gamma_, X_train)),
        "noise held": LumoVexRegressor(
            kernel=_dense_rbf(reg.gamma_), noise_std=noise, fixed_noise=True
        ),
    }
    for name, ceiling in stalled.items():
        other = variants[name].fit(X_train, y_train)
        assert r2_score(y_test, other.predict(X_test)) < ceiling, name


def test_intervals_of_a_small_fit_hold_once_calibrated():
    # Friedman1 at 60 rows against 5000 test rows: the kept functions' own
    # variance (computed here densely from the attributes) leaves the 90%
    # intervals holding 0.74 of the targets; with the factor fitted on
    # held-out rows they hold 0.89.
    X_train, y_train, X_test, y_test = _split(*make_friedman1(5060, noise=1.0, random_state=0), 60)
    reg = LumoVexRegressor().fit(X_train, y_train)
    mean, std = reg.predict(X_test, return_std=True)
    phi = np.column_stack([_dense_rbf(reg.gamma_)(X_test, reg.support_vectors_), np.ones(5000)])
    own = np.sqrt(1 / reg.beta_ + ((phi @ reg.sigma_) * phi).sum(1))
    inside = 1.6448536269514722
    assert np.mean(np.abs(y_test - mean) <= inside * own) < 0.8
    assert 0.85 < np.mean(np.abs(y_test - mean) <= inside * std) < 0.95
    # The same data give the same factor; a numeric width is not calibrated.
    assert LumoVexRegressor().fit(X_train, y_train).function_variance_factor_ == (
        reg.function_variance_factor_
    )
    assert LumoVexRegressor(gamma=0.02).fit(X_train, y_train).function_variance_factor_ == 1.0


def test_calibration_counts_weights_as_repeated_rows_and_each_output_alone():
    X, y = make_friedman1(150, noise=1.0, random_state=1)
    X = StandardScaler().fit_transform(X)
    plain = LumoVexRegressor().fit(X, y).function_variance_factor_
    assert plain > 1
    ones = LumoVexRegressor().fit(X, y, sample_weight=np.ones(150))
    # The search stops within 1e-5 of log(factor) of the optimum, where
    # rounding between the two routes may move it.
    np.testing.assert_allclose(ones.function_variance_factor_, plain, rtol=1e-4)
    # A weight of 2 on every tenth row: the repeated rows' copies go to
    # their own folds, so the factor is that of the repeated data (folds of
    # whole rows give one 20% off). Copies with equal targets say the noise
    # is small, so the factor is large and amplifies the rounding between the
    # weighted route (statistics) and the repeated rows': 0.2% seen.
    w = np.where(np.arange(150) % 10 == 0, 2, 1)
    weighted = LumoVexRegressor().fit(X, y, sample_weight=w).function_variance_factor_
    repeated = LumoVexRegressor().fit(np.repeat(X, w, axis=0), np.repeat(y, w))
    np.testing.assert_allclose(weighted, repeated.function_variance_factor_, rtol=1e-2)
    # Outputs that differ by units share a factor; a constant one needs none.
    both = LumoVexRegressor().fit(X, np.column_stack([y, 3 * y + 2, np.full(150, 4.0)]))
    factors = both.function_variance_factor_
    assert factors.shape == (3,) and factors[2] == 1.0
    np.testing.assert_allclose(factors[1], factors[0], rtol=1e-4)


@pytest.mark.parametrize("spread", [3.0, 0.5])
def test_variance_factor_maximises_the_held_out_likelihood(spread):
    # Residuals spread `spread` times wider than the function part claims;
    # the factor is the best of a dense grid (at least 1: residuals
    # narrower than the model claims leave it at 1).
    rng = np.random.default_rng(0)
    noise = np.full(400, 1.0)
    function = rng.uniform(0.1, 2.0, 400)
    errors = (noise + spread**2 * function) * rng.standard_normal(400) ** 2
    counts = rng.integers(1, 3, 400).astype(float)
    grid = np.exp(np.linspace(0.0, np.log(50.0), 20001))
    variances = noise + grid[:, None] * function
    best = grid[np.argmin((np.log(variances) + errors / variances) @ counts)]
    np.testing.assert_allclose(
        function_variance_factor(errors, noise, function, counts), best, rtol=1e-3
    )
    # Every observation is held out once, whole-number weights by copy.
    weights = np.array([1.0, 3.0, 2.0, 1.0] * 10)
    held = fold_counts(weights.size, weights)
    np.testing.assert_array_equal(held.sum(axis=0), weights)
    assert held.shape[0] == 10 and np.all(held.sum(axis=1) == weights.sum() / 10)


@pytest.mark.parametrize("weighted", [False, True])
def test_centred_statistics_of_smooth_columns_keep_their_digits(weighted):
    # Long widths: the centred columns' squared lengths are 2e-5 of their
    # own, and a centred Gram matrix formed from the columns' own sums
    # (G - s s^T / n) was 1e-11 off where these statistics, summed about the
    # columns' means on every other row, are 1e-15.
    rng = np.random.default_rng(0)
    X, targets = rng.uniform(0, 1, (100, 5)), rng.standard_normal(100)
    weights = rng.uniform(0.5, 2.0, 100) if weighted else None
    centers, gamma = X[:10], np.full(5, 0.02)
    shift = kernel_matrix(X[::2], centers, "rbf", gamma, 3, 0.0).mean(axis=0)
    design = DesignParams("rbf", gamma, 3, 0.0, True, centred=True, column_shift=shift)
    reg = LumoVexRegressor()
    if weighted:
        statistics, _, bias_scale, _ = reg._weighted_statistics(
            X, design, centers, targets, weights
        )
    else:
        statistics, _ = reg._candidate_statistics(X, design, centers, targets)
        bias_scale = 1.0
    centred, means, kept = centre_columns(statistics, bias_scale)
    # Two passes over the dense columns: their (weighted) means, then the
    # products of the columns minus them.
    relative = np.ones(100) if weights is None else weights / weights.mean()
    basis = kernel_matrix(X, centers, "rbf", gamma, 3, 0.0)
    own_means = relative @ basis / relative.sum()
    columns = basis - own_means
    gram = columns.T @ (relative[:, None] * columns)
    lengths = np.sqrt(np.diag(gram))
    np.testing.assert_array_equal(kept, np.arange(10))
    np.testing.assert_allclose(means, own_means, rtol=1e-14)
    assert np.all(np.abs(centred.gram - gram) <= 1e-14 * np.outer(lengths, lengths))
    own_targets = columns.T @ (relative * targets)
    np.testing.assert_allclose(
        centred.basis_targets, own_targets, atol=1e-14 * np.abs(own_targets).max()
    )
