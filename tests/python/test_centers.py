"""Candidate centres: which points the kernel columns sit on, the fit from
sufficient statistics the regressor switches to when samples far outnumber
centres, and the refusal of a candidate matrix that cannot fit in memory."""

import numpy as np
import pytest
from sklearn.datasets import make_friedman1, make_moons
from sklearn.metrics.pairwise import rbf_kernel

import _lumovex_bindings as lb
import lumovex._kernels
import lumovex._validation
import lumovex.estimators._regressor
from lumovex import LumoVexClassifier, LumoVexRegressor


@pytest.fixture(scope="module")
def friedman():
    return make_friedman1(n_samples=600, noise=1.0, random_state=0)


@pytest.mark.parametrize(
    "Estimator, data",
    [
        (LumoVexRegressor, lambda: make_friedman1(n_samples=60, random_state=1)),
        (LumoVexClassifier, lambda: make_moons(n_samples=60, noise=0.2, random_state=1)),
    ],
)
def test_centers_are_the_training_rows_unless_given(Estimator, data):
    X, y = data()
    default = Estimator(gamma=1.0).fit(X, y)
    np.testing.assert_array_equal(default.centers_, X)
    np.testing.assert_array_equal(default.support_vectors_, X[default.support_])

    drawn = Estimator(gamma=1.0, centers=25, random_state=3).fit(X, y)
    again = Estimator(gamma=1.0, centers=25, random_state=3).fit(X, y)
    np.testing.assert_array_equal(drawn.centers_, again.centers_)
    assert drawn.centers_.shape == (25, X.shape[1])
    # Distinct training rows, drawn without replacement.
    rows = [np.flatnonzero((X == c).all(axis=1)) for c in drawn.centers_]
    assert all(r.size == 1 for r in rows) and len({int(r[0]) for r in rows}) == 25
    np.testing.assert_array_equal(drawn.support_vectors_, drawn.centers_[drawn.support_])
    assert drawn.support_.max() < 25


def test_classifier_fits_the_basis_of_its_centres():
    X, y = make_moons(n_samples=200, noise=0.2, random_state=0)
    centers = np.random.default_rng(0).uniform(-1, 2, (30, 2))
    clf = LumoVexClassifier(gamma=2.0, centers=centers).fit(X, y)
    # The engine on the kernel matrix built independently of the estimator.
    out = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True).inference(
        rbf_kernel(X, centers, gamma=2.0), y.astype(float)
    )
    np.testing.assert_array_equal(clf.support_, out["relevant_idx"][:-1])
    np.testing.assert_allclose(clf.coef_[0], out["mean"][:-1], rtol=1e-12)
    np.testing.assert_allclose(clf.intercept_[0], out["mean"][-1], rtol=1e-12)
    np.testing.assert_array_equal(clf.support_vectors_, centers[clf.support_])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize(
    "settings", [{"use_bias": True}, {"use_bias": False}, {"noise_std": 0.5, "fixed_noise": True}]
)
def test_regressor_from_statistics_matches_the_fit_on_the_basis(friedman, settings, monkeypatch):
    X, y = friedman
    model = LumoVexRegressor(gamma=1.2, centers=60, random_state=0, max_iter=200, **settings)
    monkeypatch.setattr(lumovex.estimators._regressor, "_STATISTICS_MIN_RATIO", float("inf"))
    on_basis = model.fit(X, y)
    on_basis = {
        k: getattr(model, k)
        for k in ("support_", "coef_", "intercept_", "alpha_", "beta_", "sigma_", "n_iter_")
    }
    # Blocks of 17 rows: the statistics are sums over many blocks.
    real_statistics, blocks = lumovex._kernels.basis_statistics, []
    monkeypatch.setattr(lumovex.estimators._regressor, "_STATISTICS_MIN_RATIO", 4)
    monkeypatch.setattr(
        lumovex.estimators._regressor,
        "basis_statistics",
        lambda *args: blocks.append(17) or real_statistics(*args, block_bytes=17 * 8 * 60),
    )
    model.fit(X, y)
    assert blocks, "600 samples for 60 centres must take the statistics path"
    np.testing.assert_array_equal(model.support_, on_basis["support_"])
    assert model.n_iter_ == on_basis["n_iter_"]
    # The square root of the Gram matrix reproduces it to rounding, which a
    # 200-iteration run on overlapping RBF columns amplifies to far below 1e-6.
    for key in ("coef_", "intercept_", "alpha_", "beta_", "sigma_"):
        np.testing.assert_allclose(getattr(model, key), on_basis[key], rtol=1e-6, err_msg=key)


def test_statistics_are_the_sums_over_row_blocks():
    rng = np.random.default_rng(4)
    X, centers, targets = rng.normal(size=(50, 3)), rng.normal(size=(7, 3)), rng.normal(size=50)
    basis = rbf_kernel(X, centers, gamma=0.3)
    gram, basis_targets, basis_sums = lumovex._kernels.basis_statistics(
        "rbf", X, centers, targets, 0.3, 3, 0.0, block_bytes=6 * 8 * 7
    )
    np.testing.assert_allclose(gram, basis.T @ basis, rtol=1e-13)
    np.testing.assert_allclose(basis_targets, basis.T @ targets, rtol=1e-13)
    np.testing.assert_allclose(basis_sums, basis.sum(axis=0), rtol=1e-13)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"centers": 0}, "centers=0 must be between 1 and the number of training samples"),
        ({"centers": 61}, r"centers=61 must be between 1 .* \(60\)"),
        ({"centers": 2.5}, "centers must be None, a positive int or an array"),
        ({"centers": "auto"}, "centers must be None, a positive int or an array"),
        ({"centers": np.zeros((5, 3))}, "centers has 3 features per row, X has 10"),
        ({"centers": np.full((5, 10), np.nan)}, "Input centers contains NaN"),
        ({"centers": 5, "kernel": "linear"}, "kernel='linear' has no centres"),
    ],
)
def test_unusable_centers_are_refused(settings, message):
    X, y = make_friedman1(n_samples=60, random_state=1)
    for Estimator, target in ((LumoVexRegressor, y), (LumoVexClassifier, y > y.mean())):
        with pytest.raises(ValueError, match=message):
            Estimator(**settings).fit(X, target)


@pytest.mark.parametrize("Estimator", [LumoVexRegressor, LumoVexClassifier])
def test_a_basis_beyond_half_the_memory_is_refused_before_it_is_built(Estimator, monkeypatch):
    X, y = make_friedman1(n_samples=60, random_state=1)
    monkeypatch.setattr(lumovex._validation, "_available_memory", lambda: 2 * 8 * 60 * 60 - 8)
    with pytest.raises(MemoryError, match=r"60 x 60 float64 values .* pass centers="):
        Estimator().fit(X, y > y.mean())
    # One centre fewer fits.
    Estimator(centers=59).fit(X, y > y.mean())


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("use_bias", [True, False])
def test_partial_fit_warm_starts_from_the_model_it_has(friedman, use_bias):
    X, y = friedman
    y = y + 100.0  # an offset far above the spread: the sums must not lose it
    settings = {"gamma": 1.2, "centers": X[:40], "max_iter": 300, "use_bias": use_bias}
    whole = LumoVexRegressor(**settings).fit(X, y)
    batched = LumoVexRegressor(**settings)
    for rows in np.split(np.arange(600), [100, 101, 350]):  # one batch of a single sample
        batched.partial_fit(X[rows], y[rows])
    # Every call starts from the model of the batches before it, so the
    # last one ends at a fixed point on all the data, if not necessarily
    # the one a fit from one function reaches: its evidence is as good.
    assert batched.log_marginal_likelihood_[-1] >= whole.log_marginal_likelihood_[-1] - 1e-6 * abs(
        whole.log_marginal_likelihood_[-1]
    )
    if use_bias:
        # One more sample moves the optimum a little: from the model it has,
        # the run takes a fraction of the iterations of a run from one
        # function (100 against 420). Without the bias an offset of 100 is a
        # poor fit whose optima lie far apart, and one sample can tip it.
        again = LumoVexRegressor(**{**settings, "max_iter": 5000})
        again.partial_fit(X, y)
        converged_iterations = again.n_iter_
        again.partial_fit(X[:1], y[:1])
        assert again.n_iter_ < converged_iterations / 3
    # A fit starts over: the batches that follow it are all that counts.
    batched.fit(X[:200], y[:200]).partial_fit(X[200:], y[200:])
    fresh = LumoVexRegressor(**settings)
    fresh.partial_fit(X[200:], y[200:])
    np.testing.assert_array_equal(batched.coef_, fresh.coef_)


def test_partial_fit_needs_fixed_centres_and_gamma():
    X, y = make_friedman1(n_samples=60, random_state=1)
    assert not hasattr(LumoVexRegressor(), "partial_fit")
    assert not hasattr(LumoVexRegressor(centers=10), "partial_fit")
    with pytest.raises(ValueError, match="gamma that does not depend on the data"):
        LumoVexRegressor(centers=X[:5]).partial_fit(X, y)
    model = LumoVexRegressor(gamma=1.0, centers=X[:5]).partial_fit(X, y)
    with pytest.raises(ValueError, match="X has 3 features"):
        model.partial_fit(X[:, :3], y)
