"""Candidate centres: which points the kernel columns sit on, the fit from
sufficient statistics the regressor switches to when samples far outnumber
centres, and the refusal of a candidate matrix that cannot fit in memory."""

import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.datasets import make_friedman1, make_moons
from sklearn.metrics.pairwise import rbf_kernel

import _lumovex_bindings as lb
import lumovex._kernels
import lumovex._validation
import lumovex.estimators._regressor
from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex.estimators._engine_run import Routes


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
    clf = LumoVexClassifier(gamma=2.0, centers=centers, solver="sequential").fit(X, y)
    # The engine on the kernel matrix built independently of the estimator.
    out = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True).inference(
        rbf_kernel(X, centers, gamma=2.0), y.astype(float)
    )
    np.testing.assert_array_equal(clf.support_, out["relevant_idx"][:-1])
    # The estimator's kernel values differ from scikit-learn's in the last
    # bits, which the large weights of this nearly separable fit magnify.
    np.testing.assert_allclose(clf.coef_[0], out["mean"][:-1], rtol=1e-9)
    np.testing.assert_allclose(clf.intercept_[0], out["mean"][-1], rtol=1e-9)
    np.testing.assert_array_equal(clf.support_vectors_, centers[clf.support_])


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize(
    "settings", [{"use_bias": True}, {"use_bias": False}, {"noise_std": 0.5, "fixed_noise": True}]
)
def test_regressor_from_statistics_matches_the_fit_on_the_basis(friedman, settings, monkeypatch):
    X, y = friedman
    # tol=0: an early stop would end the two runs where their rounding differs.
    model = LumoVexRegressor(gamma=1.2, centers=60, random_state=0, max_iter=200, tol=0, **settings)
    model._routes = Routes(statistics_min_ratio=float("inf"))
    on_basis = model.fit(X, y)
    on_basis = {
        k: getattr(model, k)
        for k in ("support_", "coef_", "intercept_", "alpha_", "beta_", "sigma_", "n_iter_")
    }
    # Blocks of 17 rows: the statistics are sums over many blocks.
    real_statistics, blocks = lumovex._kernels.basis_statistics, []
    model._routes = Routes()
    monkeypatch.setattr(
        lumovex.estimators._regressor,
        "basis_statistics",
        lambda *args, **kwargs: (
            blocks.append(17) or real_statistics(*args, **kwargs, block_bytes=17 * 8 * 60)
        ),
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
        X, centers, targets, "rbf", 0.3, 3, 0.0, block_bytes=6 * 8 * 7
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


@pytest.mark.parametrize(
    "fit, blocks, message",
    [
        # Densified, then copied by the engine: two blocks of 60 x 50.
        (
            lambda X, y: LumoVexRegressor(kernel="linear").fit(sp.csr_matrix(X), y),
            2 * 60 * 50,
            r"candidate basis of 60 x 50 .* held 2 times .* select fewer features",
        ),
        # Weighted fits run on 60 x 60 statistics, five blocks at their peak.
        (
            lambda X, y: LumoVexRegressor().fit(X[:, :5], y, sample_weight=np.full(60, 2.0)),
            5 * 60 * 60,
            r"statistics of a weighted fit of 60 x 60 .* held 5 times .* pass centers=",
        ),
        # A weighted kernel matrix: no centres to suggest, one column per training point.
        (
            lambda X, y: LumoVexRegressor(kernel="precomputed").fit(
                X @ X.T, y, sample_weight=np.full(60, 2.0)
            ),
            5 * 60 * 60,
            r"statistics of a weighted fit of 60 x 60 .* held 5 times .* fit on fewer training",
        ),
        # One-vs-rest in two workers: the basis, its shared map and two engines.
        (
            lambda X, y: LumoVexClassifier(n_jobs=2).fit(X, np.arange(60) % 3),
            6 * 60 * 60,
            r"candidate basis of 60 x 60 .* held 6 times .* pass centers=",
        ),
    ],
)
def test_every_path_is_refused_beyond_what_it_holds(fit, blocks, message, monkeypatch):
    rng = np.random.default_rng(2)
    X = rng.standard_normal((60, 50)) * (rng.uniform(size=(60, 50)) < 0.2)
    y = X[:, 0] + 0.1 * rng.standard_normal(60)
    monkeypatch.setattr(lumovex._validation, "_available_memory", lambda: 8 * blocks - 8)
    with pytest.raises(MemoryError, match=message):
        fit(X, y)
    monkeypatch.setattr(lumovex._validation, "_available_memory", lambda: 8 * blocks)
    fit(X, y)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("use_bias", [True, False])
def test_partial_fit_warm_starts_from_the_model_it_has(friedman, use_bias):
    X, y = friedman
    y = y + 100.0  # an offset far above the spread: the sums must not lose it
    # tol=0: the iteration counts compared below are those of converged runs.
    settings = {"gamma": 1.2, "centers": X[:40], "max_iter": 300, "use_bias": use_bias, "tol": 0}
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
    for settings, message in [
        ({"gamma": 1.0}, "centers=None takes every training row"),
        ({"centers": X[:5]}, "gamma='learn': it needs .* a gamma that does not depend"),
        ({"gamma": "median", "centers": 5}, "a gamma that does not depend on the data"),
        ({"kernel": "linear", "gamma": 1.0}, "kernel='linear', gamma=1.0: it needs a kernel with"),
    ]:
        estimator = LumoVexRegressor(**settings)
        assert not hasattr(estimator, "partial_fit")
        # scikit-learn's "has no attribute", raised from the reason.
        with pytest.raises(AttributeError, match="has no attribute 'partial_fit'") as raised:
            estimator.partial_fit(X, y)
        assert re.search(message, str(raised.value.__cause__))
    model = LumoVexRegressor(gamma=1.0, centers=X[:5]).partial_fit(X, y)
    with pytest.raises(ValueError, match="X has 3 features"):
        model.partial_fit(X[:, :3], y)
    # The model of the batches so far needs 2 samples, as fit's: a first
    # batch of one row is refused, a later one taken.
    with pytest.raises(ValueError, match="needs at least 2 samples as fit does; the first batch"):
        LumoVexRegressor(gamma=1.0, centers=X[:5]).partial_fit(X[:1], y[:1])
    model.partial_fit(X[:1], y[:1])


def test_partial_fit_draws_an_int_of_centres_from_the_first_batch():
    X, y = make_friedman1(n_samples=90, random_state=2)
    model = LumoVexRegressor(gamma=0.5, centers=12, random_state=0)
    model.partial_fit(X[:30], y[:30]).partial_fit(X[30:], y[30:])
    assert model.centers_.shape == (12, 10)
    first = {tuple(row) for row in X[:30]}
    assert all(tuple(row) in first for row in model.centers_)
    # Then it is the stream with those centres given.
    given = LumoVexRegressor(gamma=0.5, centers=model.centers_)
    given.partial_fit(X[:30], y[:30]).partial_fit(X[30:], y[30:])
    np.testing.assert_array_equal(model.coef_, given.coef_)
    np.testing.assert_array_equal(model.support_, given.support_)


def test_a_partial_fit_that_raises_adds_nothing_and_says_so(friedman):
    X, y = friedman
    model = LumoVexRegressor(gamma=1.2, centers=X[:40], max_iter=300)
    model.partial_fit(X[:200], y[:200])
    before = model.coef_.copy()
    for batch, targets in [
        (X[200:300], y[200:300] * 1e300),  # sums of squares that overflow
        (X[200:300, :3], y[200:300]),  # a batch of the wrong width
    ]:
        with pytest.raises(ValueError, match="partial_fit added nothing"):
            model.partial_fit(batch, targets)
        np.testing.assert_array_equal(model.coef_, before)
    model.partial_fit(X[300:], y[300:])
    # The same stream without the failed calls gives the same model, bit for bit.
    clean = LumoVexRegressor(gamma=1.2, centers=X[:40], max_iter=300)
    clean.partial_fit(X[:200], y[:200]).partial_fit(X[300:], y[300:])
    np.testing.assert_array_equal(model.support_, clean.support_)
    np.testing.assert_array_equal(model.coef_, clean.coef_)


def test_partial_fit_keeps_its_basis_and_refits_with_the_current_noise(friedman):
    X, y = friedman
    centres = X[:40].copy()
    model = LumoVexRegressor(gamma=1.2, centers=centres, max_iter=300)
    model.partial_fit(X[:300], y[:300])
    for change, message in [
        (dict(use_bias=False), "use_bias changed from True to False"),
        (dict(gamma=2.0), "gamma changed from 1.2 to 2.0"),
        (dict(centers=X[40:80]), "centers changed to other centres"),
    ]:
        with pytest.raises(ValueError, match=message):
            clone = pickle.loads(pickle.dumps(model))
            clone.set_params(**change).partial_fit(X[300:], y[300:])
    # The centres the caller passed, changed in place, are refused as well.
    centres += 1.0
    with pytest.raises(ValueError, match="centers changed"):
        model.partial_fit(X[300:], y[300:])
    centres[:] = X[:40]
    # The noise settings are read at every call: the refit uses them.
    model.set_params(noise_std=0.5, fixed_noise=True).partial_fit(X[300:], y[300:])
    whole = LumoVexRegressor(
        gamma=1.2, centers=X[:40], max_iter=300, noise_std=0.5, fixed_noise=True
    ).fit(X, y)
    assert model.beta_ == pytest.approx(whole.beta_) == 4.0
    # Started from the model of the first batch, the refit ends at a fixed
    # point on all the data at least as good as the fit from one function.
    last = whole.log_marginal_likelihood_[-1]
    assert model.log_marginal_likelihood_[-1] >= last - 1e-6 * abs(last)


@pytest.mark.parametrize("Estimator", [LumoVexRegressor, LumoVexClassifier])
def test_a_fitted_model_owns_what_it_keeps(Estimator):
    X, y = make_moons(n_samples=60, noise=0.2, random_state=3)
    X_new = np.linspace(-1.5, 2.5, 30).reshape(-1, 2)
    centres = X[::3].copy()
    for settings in (dict(), dict(centers=centres)):
        model = Estimator(gamma=2.0, **settings).fit(X, y)
        assert not np.shares_memory(model.centers_, X) and not np.shares_memory(
            model.centers_, centres
        )
        augment = dict(return_std=True, augment=True) if Estimator is LumoVexRegressor else {}
        before = model.predict(X_new, **augment)
        X += 100.0
        y[:] = 0
        centres += 100.0
        after = model.predict(X_new, **augment)
        for a, b in zip(np.atleast_2d(after), np.atleast_2d(before)):
            np.testing.assert_array_equal(a, b)
        X -= 100.0
        centres -= 100.0
        y[:] = make_moons(n_samples=60, noise=0.2, random_state=3)[1]


def test_a_fit_from_statistics_keeps_no_training_rows(friedman):
    X, y = friedman
    model = LumoVexRegressor(gamma=1.2, centers=20, random_state=0).fit(X, y)
    assert len(pickle.dumps(model)) < X.nbytes / 4
    with pytest.raises(ValueError, match="fits from sufficient statistics do not keep"):
        model.predict(X[:3], return_std=True, augment=True)


def test_centers_none_takes_every_row_up_to_a_size_and_a_draw_beyond():
    routes = Routes(all_rows_centres=50, drawn_centres=20)
    X, y = make_friedman1(n_samples=51, random_state=3)
    small, large = LumoVexRegressor(gamma=0.5), LumoVexRegressor(gamma=0.5, random_state=4)
    small._routes = large._routes = routes
    small.fit(X[:50], y[:50])
    np.testing.assert_array_equal(small.centers_, X[:50])
    # One row more: the model of 20 rows drawn as centers=20 draws them.
    large.fit(X, y)
    drawn = LumoVexRegressor(gamma=0.5, centers=20, random_state=4).fit(X, y)
    np.testing.assert_array_equal(large.centers_, drawn.centers_)
    np.testing.assert_array_equal(large.coef_, drawn.coef_)
    # The classifier keeps every row.
    classifier = LumoVexClassifier().fit(X, y > y.mean())
    np.testing.assert_array_equal(classifier.centers_, X)
