"""Inputs users bring to the estimators: sample weights, sparse matrices, float32, widths."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.spatial.distance import pdist
from sklearn import config_context
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from conftest import noisy_sinc
from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex.estimators._calibration import FOLDS


@pytest.mark.parametrize("use_bias", [True, False])
def test_integer_weights_with_fixed_noise_are_repeated_rows(use_bias):
    X, y = noisy_sinc(60, seed=1, span=3.0, zero_spacing=1.0)
    counts = np.random.default_rng(2).integers(0, 4, 60)  # zeros drop rows and candidates
    # tol=0: the two fits round differently, and both must reach the end.
    settings = dict(gamma=1.0, noise_std=0.1, fixed_noise=True, use_bias=use_bias, tol=0)
    weighted = LumoVexRegressor(**settings).fit(X, y, sample_weight=counts.astype(float))
    repeated = LumoVexRegressor(**settings).fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    # Repeated candidates are identical columns: the engine keeps the first copy.
    # Rows of weight 0 leave the data and the centres: support_ indexes centers_.
    source = np.repeat(np.arange(60), counts)
    np.testing.assert_array_equal(
        np.flatnonzero(counts)[weighted.support_], source[repeated.support_]
    )
    np.testing.assert_array_equal(weighted.centers_, X[counts > 0])
    # The reflection that carries the weighted bias onto the engine's ones
    # column rounds differently from the repeated rows: 1e-10 relative.
    for name in ("coef_", "intercept_", "alpha_", "sigma_"):
        np.testing.assert_allclose(
            getattr(weighted, name), getattr(repeated, name), rtol=1e-9, atol=1e-12, err_msg=name
        )
    X_new = np.linspace(-4, 4, 9).reshape(-1, 1)
    for a, b in zip(
        weighted.predict(X_new, return_std=True), repeated.predict(X_new, return_std=True)
    ):
        np.testing.assert_allclose(a, b, rtol=1e-9)


@pytest.mark.parametrize(
    "settings",
    [
        dict(gamma=1.0),
        dict(gamma=1.0, use_bias=False),
        dict(kernel="linear"),
        dict(kernel="poly", degree=2, gamma=0.3),
    ],
)
def test_integer_weights_are_repeated_rows_with_the_noise_learned(settings):
    # A weight of k is k observations, in the noise estimate too: the
    # noise precision is (sum(w) - sum(gamma)) / sum(w r^2), not (N - ...).
    rng = np.random.default_rng(11)
    X = rng.uniform(-2, 2, (50, 3))
    y = np.sin(2 * X[:, 0]) + X[:, 1] + 0.2 * rng.standard_normal(50)
    counts = rng.integers(1, 5, 50)
    # Run to convergence (tol=0): at gamma=1 the noise collapses, and the
    # early end comes at a different iteration on the two routes.
    weighted = LumoVexRegressor(tol=0, **settings).fit(X, y, sample_weight=counts.astype(float))
    repeated = LumoVexRegressor(tol=0, **settings).fit(
        np.repeat(X, counts, axis=0), np.repeat(y, counts)
    )
    # The repeated fit runs on its N x K basis, the weighted one on
    # statistics: the same decisions, rounded differently; beta is
    # re-estimated only when it moves by more than 1e-6 in log.
    assert weighted.beta_ == pytest.approx(repeated.beta_, rel=1e-5)
    X_new = rng.uniform(-2.5, 2.5, (20, 3))
    for a, b in zip(
        weighted.predict(X_new, return_std=True), repeated.predict(X_new, return_std=True)
    ):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-8)


@pytest.mark.parametrize("gamma", ["median", "scale"])
def test_width_rules_count_weights_as_repeated_rows(gamma):
    rng = np.random.default_rng(12)
    X = rng.standard_normal((40, 2)) * [1.0, 3.0]
    counts = rng.integers(0, 4, 40)
    keep = counts > 0
    weighted = LumoVexRegressor(gamma=gamma, max_iter=0).fit(X, X[:, 0], sample_weight=counts)
    repeated = LumoVexRegressor(gamma=gamma, max_iter=0).fit(
        np.repeat(X, counts, axis=0), np.repeat(X[:, 0], counts)
    )
    assert weighted._design_params.gamma == pytest.approx(repeated._design_params.gamma, rel=1e-13)
    assert weighted.centers_.shape[0] == keep.sum()


@pytest.mark.parametrize("factor", [1e-6, 1e3, 1e12, 1e20])
def test_a_uniform_weight_is_a_noise_precision_that_many_times_larger(factor):
    # Row precision w beta: a uniform weight c with the noise fixed at s is
    # the unweighted fit with the noise fixed at s / sqrt(c). The engine
    # must see the same problem whatever c is.
    X, y = noisy_sinc(60, seed=13, span=3.0, zero_spacing=1.0)
    noise = 0.1 * np.sqrt(factor)
    weighted = LumoVexRegressor(gamma=1.0, noise_std=noise, fixed_noise=True).fit(
        X, y, sample_weight=np.full(60, factor)
    )
    plain = LumoVexRegressor(gamma=1.0, noise_std=0.1, fixed_noise=True).fit(X, y)
    np.testing.assert_array_equal(weighted.support_, plain.support_)
    assert weighted.beta_ * factor == pytest.approx(plain.beta_, rel=1e-12)
    # Statistics against the basis: rounding only.
    np.testing.assert_allclose(weighted.predict(X), plain.predict(X), rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(weighted.sigma_, plain.sigma_, rtol=1e-6, atol=1e-12)


def test_weights_summing_to_less_than_one_observation_are_refused():
    X, y = noisy_sinc(30, seed=14, span=3.0, zero_spacing=1.0)
    with pytest.raises(ValueError, match="sample_weight sums to 3e-199; a weight counts as .* fix"):
        LumoVexRegressor(gamma=1.0).fit(X, y, sample_weight=np.full(30, 1e-200))


def test_weighted_posterior_and_evidence_match_dense_computation():
    X, y = noisy_sinc(80, seed=3, span=3.0, zero_spacing=1.0)
    w = np.random.default_rng(4).uniform(0.2, 3.0, 80)
    w *= 120 / w.sum()  # a whole number of observations, as the engine counts them
    reg = LumoVexRegressor(gamma=1.0).fit(X, y, sample_weight=w)
    phi = np.hstack([rbf_kernel(X, X[reg.support_], gamma=1.0), np.ones((80, 1))])
    # Row i has noise precision w_i beta; the bias prior is flat to double
    # precision, as in the unweighted case.
    precisions = np.append(reg.alpha_, 0.0)
    sigma = np.linalg.inv(reg.beta_ * phi.T @ (w[:, None] * phi) + np.diag(precisions))
    mean = reg.beta_ * sigma @ phi.T @ (w * y)
    np.testing.assert_allclose(reg.sigma_, sigma, rtol=1e-6, atol=1e-6 * np.abs(sigma).max())
    np.testing.assert_allclose(
        np.append(reg.coef_, reg.intercept_), mean, rtol=1e-6, atol=1e-6 * np.abs(mean).max()
    )
    # Log density of y with row i observed w_i times at precision beta
    # (without -sum(w)/2 log 2 pi); the bias prior of the weighted problem has precision
    # 2^-52 sum(w) / s^2, s the weighted root mean square of y about its
    # weighted mean.
    spread = np.average((y - np.average(y, weights=w)) ** 2, weights=w)
    precisions[-1] = 2.0**-52 * w.sum() / spread
    prior_mean = np.append(np.zeros(reg.coef_.size), np.average(y, weights=w))
    inverse = reg.beta_ * phi.T @ (w[:, None] * phi) + np.diag(precisions)
    offset = mean - prior_mean
    evidence = -0.5 * (
        -w.sum() * np.log(reg.beta_)
        - np.sum(np.log(precisions))
        + np.linalg.slogdet(inverse)[1]
        + reg.beta_ * np.sum(w * (y - phi @ mean) ** 2)
        + offset @ np.diag(precisions) @ offset
    )
    assert reg.log_marginal_likelihood_[-1] == pytest.approx(evidence, rel=1e-9, abs=1e-7)
    # The learned noise counts sum(w) observations: its last update is the
    # fixed point (sum(w) - sum(gamma)) / sum(w r^2), up to the small change of
    # the mean after it.
    gamma = 1.0 - reg.alpha_ * np.diag(reg.sigma_)[:-1]
    residual = y - phi @ np.append(reg.coef_, reg.intercept_)
    noise_update = (w.sum() - gamma.sum() - 1.0) / np.sum(w * residual**2)
    assert reg.beta_ == pytest.approx(noise_update, rel=1e-4)


def test_sample_weight_reaches_the_regressor_through_pipelines_and_routing():
    X, y = noisy_sinc(90, seed=5, span=3.0, zero_spacing=1.0)
    w = np.random.default_rng(6).uniform(0.5, 2.0, 90)
    direct = LumoVexRegressor(gamma=1.0).fit(StandardScaler().fit_transform(X), y, sample_weight=w)
    pipe = make_pipeline(StandardScaler(), LumoVexRegressor(gamma=1.0))
    pipe.fit(X, y, lumovexregressor__sample_weight=w)
    np.testing.assert_array_equal(pipe[-1].coef_, direct.coef_)

    with config_context(enable_metadata_routing=True):
        regressor = (
            LumoVexRegressor(gamma=1.0)
            .set_fit_request(sample_weight=True)
            .set_score_request(sample_weight=True)
        )
        routed = make_pipeline(StandardScaler().set_fit_request(sample_weight=False), regressor)
        with_weights = cross_val_score(
            routed, X, y, cv=3, params={"sample_weight": w}, error_score="raise"
        )
    # Weights that vary change the fits, hence the scores.
    assert not np.allclose(with_weights, cross_val_score(pipe, X, y, cv=3))


@pytest.mark.parametrize(
    "estimator",
    [
        LumoVexRegressor(),
        LumoVexRegressor(kernel="poly", degree=2, gamma=0.5),
        LumoVexRegressor(kernel="linear"),
        LumoVexClassifier(),
        LumoVexClassifier(kernel="linear"),
    ],
)
def test_sparse_inputs_give_the_dense_fit(estimator):
    rng = np.random.default_rng(8)
    X = rng.standard_normal((70, 12)) * (rng.uniform(size=(70, 12)) < 0.3)
    y = X[:, 0] - 2 * X[:, 3] + 0.1 * rng.standard_normal(70)
    if isinstance(estimator, LumoVexClassifier):
        y = y > 0
    dense = estimator.fit(X, y)
    support = dense.support_.copy()
    predicted = dense.predict_proba(X) if hasattr(dense, "predict_proba") else dense.predict(X)
    fitted = estimator.fit(sp.csr_matrix(X), y)
    np.testing.assert_array_equal(fitted.support_, support)
    # Sparse and dense kernels sum in a different order. Rounding alone, but
    # a run stops once no precision moves by more than 1e-3 in log, so the
    # last re-estimations can differ: the fits agree to about that.
    sparse_input = sp.csc_matrix(X)
    again = (
        fitted.predict_proba(sparse_input)
        if hasattr(fitted, "predict_proba")
        else fitted.predict(sparse_input)
    )
    np.testing.assert_allclose(again, predicted, rtol=1e-3, atol=1e-3)


def test_float32_inputs_get_float32_predictions():
    X, y = noisy_sinc(50, seed=9, span=3.0, zero_spacing=1.0)
    reg = LumoVexRegressor(gamma=1.0).fit(X, y)
    X32 = X.astype(np.float32)
    mean, std = reg.predict(X32, return_std=True)
    assert mean.dtype == std.dtype == np.float32
    # Computed in float64 from the float32 values, rounded once at the end.
    np.testing.assert_array_equal(mean, reg.predict(X32.astype(np.float64)).astype(np.float32))
    assert reg.predict(X).dtype == np.float64


def test_median_width_is_the_inverse_median_squared_distance():
    rng = np.random.default_rng(10)
    X = rng.standard_normal((40, 3)) * [1.0, 5.0, 0.1]
    reg = LumoVexRegressor(gamma="median").fit(X, X[:, 0])
    assert reg.gamma_ == pytest.approx(1 / np.median(pdist(X, "sqeuclidean")), rel=1e-12)
    sparse_fit = LumoVexRegressor(gamma="median").fit(sp.csr_matrix(X), X[:, 0])
    assert sparse_fit.gamma_ == pytest.approx(reg.gamma_, rel=1e-12)
    # More than half the pairs at distance 0: the median says nothing, gamma is 1.
    duplicated = np.vstack([np.zeros((30, 3)), X[:5]])
    assert LumoVexRegressor(gamma="median").fit(duplicated, duplicated[:, 1]).gamma_ == 1.0


@pytest.mark.parametrize("estimator", [LumoVexRegressor, LumoVexClassifier])
@pytest.mark.parametrize(
    "kernel, gamma, expected",
    [
        ("rbf", 0.3, lambda X: 0.3),
        ("poly", "scale", lambda X: 1 / (X.shape[1] * X.var())),
        ("rbf", "auto", lambda X: 1 / X.shape[1]),
        ("linear", 0.3, lambda X: None),  # no width
        (lambda A, B: A @ B.T, "median", lambda X: None),
    ],
)
def test_gamma_is_the_width_in_use(estimator, kernel, gamma, expected):
    rng = np.random.default_rng(11)
    X = rng.standard_normal((40, 3)) * [1.0, 5.0, 0.1]
    model = estimator(kernel=kernel, gamma=gamma, max_iter=0).fit(X, X[:, 0] > 0)
    width = expected(X)
    if width is None:
        assert model.gamma_ is None
    else:
        assert model.gamma_ == pytest.approx(width, rel=1e-12)


@pytest.mark.parametrize(
    "settings, weighted",
    [
        # A rule's width: learned scales are learned on all outputs at once.
        ({"gamma": "median"}, False),
        ({"gamma": "median"}, True),
        # The statistics of every output at once.
        ({"gamma": "median", "centers": 20, "random_state": 0}, False),
        ({"kernel": "linear"}, False),
    ],
)
def test_each_output_of_a_2d_y_is_the_fit_of_its_column(settings, weighted):
    X, y = noisy_sinc(120, seed=4, span=3.0, zero_spacing=1.0)
    X = np.column_stack([X, np.cos(X[:, 0])])
    constant = np.full(120, 2.5)  # fitted exactly, without the engine
    Y = np.column_stack([y, 3.0 * X[:, 1] - y, constant])
    weights = np.random.default_rng(5).uniform(0.5, 2.0, 120) if weighted else None
    model = LumoVexRegressor(**settings).fit(X, Y, sample_weight=weights)
    X_new = np.linspace(-4, 4, 7)[:, None]
    X_new = np.column_stack([X_new, np.cos(X_new[:, 0])])
    mean, std = model.predict(X_new, return_std=True)
    assert mean.shape == std.shape == (7, 3)
    assert model.coef_.shape[0] == model.sigma_.shape[0] == len(model.log_marginal_likelihood_) == 3
    for k in range(3):
        single = LumoVexRegressor(**settings).fit(X, Y[:, k], sample_weight=weights)
        single_mean, single_std = single.predict(X_new, return_std=True)
        np.testing.assert_allclose(mean[:, k], single_mean, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(std[:, k], single_std, rtol=1e-12)
        assert (model.n_iter_[k], model.beta_[k], model.stopped_by_[k]) == (
            single.n_iter_,
            single.beta_,
            single.stopped_by_,
        )
        np.testing.assert_array_equal(
            model.log_marginal_likelihood_[k], single.log_marginal_likelihood_
        )
        # The output's own weights sit on the shared support, 0 elsewhere.
        columns = np.searchsorted(model.support_, single.support_)
        if settings.get("kernel") != "linear":
            np.testing.assert_allclose(model.coef_[k, columns], single.coef_, rtol=1e-12)
            assert np.count_nonzero(model.coef_[k]) == np.count_nonzero(single.coef_)
    assert model.score(X, Y) > 0.5


def test_a_2d_y_computes_the_kernel_once(monkeypatch):
    import lumovex.estimators._base as base

    calls = []
    real = base.training_basis
    monkeypatch.setattr(base, "training_basis", lambda *a: calls.append(1) or real(*a))
    X, y = noisy_sinc(60, seed=4)
    LumoVexRegressor().fit(X, np.column_stack([y, -y, 2 * y]))
    # Once for the fit and once for each refit that calibrates its intervals.
    assert len(calls) == 1 + FOLDS
