"""Poisson counts: the reweighted route against a dense NumPy Laplace
evaluation, repeated rows against integer weights, and the estimator."""

import numpy as np
import pytest
from scipy.special import gammaln
from sklearn.metrics.pairwise import rbf_kernel

import _lumovex_bindings as lb


def dense_poisson_laplace(basis, counts, idx, alpha, weights=None):
    """Mode (plain Newton from zero), covariance and Laplace log evidence of
    the log-link Poisson model on basis[:, idx] with prior precisions alpha,
    row n's log-likelihood term multiplied by weights[n]."""
    weights = np.ones(counts.size) if weights is None else weights
    phi = basis[:, idx]
    w = np.zeros(idx.size)
    for _ in range(200):
        rate = np.exp(phi @ w)
        gradient = phi.T @ (weights * (rate - counts)) + alpha * w
        hessian = phi.T @ (phi * (weights * rate)[:, None]) + np.diag(alpha)
        w -= np.linalg.solve(hessian, gradient)
    a = phi @ w
    rate = np.exp(a)
    hessian = phi.T @ (phi * (weights * rate)[:, None]) + np.diag(alpha)
    data = weights @ (rate - counts * a + gammaln(counts + 1))
    evidence = (
        -data
        - 0.5 * alpha @ w**2
        + 0.5 * np.sum(np.log(alpha))
        - 0.5 * np.linalg.slogdet(hessian)[1]
    )
    return w, np.linalg.inv(hessian), evidence


@pytest.fixture(scope="module")
def counts_problem():
    """Counts of rate exp(smooth function of 2 of 4 inputs) at 300 points."""
    rng = np.random.default_rng(5)
    X = rng.uniform(-2, 2, (300, 4))
    rate = np.exp(1.0 + np.sin(1.5 * X[:, 0]) + 0.5 * X[:, 1] ** 2 - 1.0)
    counts = rng.poisson(rate).astype(float)
    return np.asfortranarray(rbf_kernel(X, X[::3], gamma=0.4)), counts


@pytest.mark.parametrize("use_bias", [True, False])
def test_reweighted_poisson_fit_is_the_laplace_posterior_of_its_model(counts_problem, use_bias):
    basis, counts = counts_problem
    out = lb.LumoVex(likelihood=lb.Poisson, use_bias=use_bias).inference_reweighted(basis, counts)
    assert out["status"] == 0 and 1 < out["relevant_idx"].size < 40
    working = np.column_stack([basis, np.ones(counts.size)]) if use_bias else basis
    mode, covariance, evidence = dense_poisson_laplace(
        working, counts, out["relevant_idx"], out["alpha"]
    )
    # Newton to rounding on both sides; the kernel columns' conditioning
    # costs a few digits.
    np.testing.assert_allclose(out["mean"], mode, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(out["covariance"], covariance, rtol=1e-6, atol=1e-10)
    assert out["log_marginal_likelihood_trace"][-1] == pytest.approx(evidence, abs=1e-6)
    assert np.all(np.diff(out["log_marginal_likelihood_trace"]) > -1e-9)


def test_poisson_integer_weights_are_repeated_rows(counts_problem):
    basis, counts = counts_problem
    repeats = np.random.default_rng(1).integers(0, 4, counts.size)
    engine = lb.LumoVex(likelihood=lb.Poisson, use_bias=True)
    weighted = engine.inference_reweighted(basis, counts, weights=repeats.astype(float))
    repeated = engine.inference_reweighted(
        np.asfortranarray(np.repeat(basis, repeats, axis=0)), np.repeat(counts, repeats)
    )
    np.testing.assert_array_equal(weighted["relevant_idx"], repeated["relevant_idx"])
    np.testing.assert_allclose(weighted["mean"], repeated["mean"], rtol=1e-7, atol=1e-9)
    assert weighted["log_marginal_likelihood_trace"][-1] == pytest.approx(
        repeated["log_marginal_likelihood_trace"][-1], abs=1e-7
    )


def test_poisson_on_a_row_callable_is_the_stored_basis_fit(counts_problem):
    basis, counts = counts_problem

    def rows(request):
        sums = None
        for start in range(0, counts.size, 70):
            columns = request["block_columns"]
            block = basis[start : start + 70]
            block = block if columns is None else block[:, columns]
            sums = lb.reweighted_rows_block(
                request, block, counts[start : start + 70], np.ones(block.shape[0]), sums
            )
        return sums

    engine = lb.LumoVex(likelihood=lb.Poisson, use_bias=True)
    stored = engine.inference_reweighted(basis, counts)
    out = engine.inference_reweighted_rows(rows, basis.shape[1])
    np.testing.assert_array_equal(out["relevant_idx"], stored["relevant_idx"])
    np.testing.assert_allclose(out["mean"], stored["mean"], rtol=1e-8, atol=1e-10)


@pytest.mark.parametrize(
    "likelihood, counts, message",
    [
        (lb.Poisson, "negative", "Poisson targets must be finite counts >= 0"),
        (lb.Poisson, "nan", "Poisson targets must be finite counts >= 0"),
        (lb.Gaussian, "counts", "Bernoulli or Poisson model"),
    ],
)
def test_poisson_refusals(counts_problem, likelihood, counts, message):
    basis, good = counts_problem
    targets = {"negative": np.r_[-1.0, good[1:]], "nan": np.r_[np.nan, good[1:]], "counts": good}
    with pytest.raises(ValueError, match=message):
        lb.LumoVex(likelihood=likelihood).inference_reweighted(basis, targets[counts])
    # The sequential loop's mode is the logistic one.
    with pytest.raises(ValueError, match="sequential loop fits Gaussian and Bernoulli"):
        lb.LumoVex(likelihood=lb.Poisson).inference(basis, good)


def test_poisson_regressor_is_the_engines_fit_and_predicts_the_log_normal_rate():
    from lumovex import LumoVexPoissonRegressor

    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, (200, 2))
    counts = rng.poisson(np.exp(0.5 + np.sin(2 * X[:, 0])))
    model = LumoVexPoissonRegressor(gamma=0.5).fit(X, counts)
    out = lb.LumoVex(
        likelihood=lb.Poisson, use_bias=True, iterations=5000, tolerance=3e-4, tolerance_window=50
    ).inference_reweighted(rbf_kernel(X, X, gamma=0.5), counts.astype(float))
    np.testing.assert_array_equal(model.support_, out["relevant_idx"][:-1])
    np.testing.assert_allclose(model.coef_, out["mean"][:-1], rtol=1e-9)
    # The rate exp(a), a ~ N(m, v) under the Laplace posterior: log-normal.
    X_new = rng.uniform(-2, 2, (5, 2))
    phi = np.column_stack([rbf_kernel(X_new, X[model.support_], gamma=0.5), np.ones(5)])
    m, v = phi @ out["mean"], np.einsum("ij,jk,ik->i", phi, out["covariance"], phi)
    rate, std = model.predict(X_new, return_std=True)
    np.testing.assert_allclose(rate, np.exp(m + v / 2), rtol=1e-9)
    np.testing.assert_allclose(std, np.sqrt(np.expm1(v)) * np.exp(m + v / 2), rtol=1e-9)


@pytest.mark.parametrize(
    "counts, weights, message",
    [
        (np.r_[-1.0, np.ones(29)], None, "counts must be >= 0"),
        (np.r_[np.nan, np.ones(29)], None, "NaN"),
        (np.r_[np.inf, np.ones(29)], None, "infinity"),
        # No positive count: the log-rate's mode runs off to where the
        # Laplace variance of the bias is ~1e13, and every prediction
        # overflows.
        (np.zeros(30), None, "every count .* is 0"),
        (np.r_[3.0, np.zeros(29)], np.r_[0.0, np.ones(29)], "every count .* is 0"),
    ],
)
def test_poisson_regressor_refuses_what_is_no_count(counts, weights, message):
    from lumovex import LumoVexPoissonRegressor

    X = np.random.default_rng(0).standard_normal((30, 2))
    with pytest.raises(ValueError, match=message):
        LumoVexPoissonRegressor().fit(X, counts, sample_weight=weights)


def test_poisson_regressor_computing_kernel_rows_per_pass_fits_the_stored_model():
    from lumovex import LumoVexPoissonRegressor
    from lumovex.estimators._engine_run import Routes

    rng = np.random.default_rng(6)
    X = rng.uniform(-2, 2, (600, 2))
    counts = rng.poisson(np.exp(np.sin(2 * X[:, 0])))
    settings = {"centers": 40, "random_state": 0, "gamma": 0.5}
    stored = LumoVexPoissonRegressor(**settings).fit(X, counts)
    computed = LumoVexPoissonRegressor(**settings, cache_size=0)
    computed._routes = Routes(on_demand_min_entries=0)
    computed.fit(X, counts)
    np.testing.assert_array_equal(computed.support_, stored.support_)
    # Sums over blocks of rows against the stored basis's: rounding only.
    np.testing.assert_allclose(computed.predict(X), stored.predict(X), rtol=1e-8)
