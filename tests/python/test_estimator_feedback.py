"""What the estimators tell their users: limit and noise warnings, progress, uncertainty."""

import contextlib
import io
import re
import warnings

import mpmath
import numpy as np
import pytest
from sklearn.datasets import load_iris, make_friedman1
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.model_selection import GridSearchCV
from sklearn.preprocessing import StandardScaler

import lumovex.estimators._regressor
from _lumovex_bindings import LumoVex
from conftest import noisy_sinc
from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex._kernels import kernel_matrix, resolve_gamma
from lumovex.estimators._feedback import limit_diagnosis


@pytest.fixture(autouse=True)
def _fresh_collapse_warnings(monkeypatch):
    """Every test sees its noise-collapse warnings, even one repeating the last."""
    monkeypatch.setattr(lumovex.estimators._regressor, "_last_collapse_warning", [None])


def _limit_message(estimator, X, y):
    with pytest.warns(ConvergenceWarning) as record:
        estimator.fit(X, y)
    return " ".join(str(w.message) for w in record if w.category is ConvergenceWarning)


def test_limit_warning_of_a_climbing_run_advises_more_iterations():
    X, y = noisy_sinc(80, seed=1, span=3.0, zero_spacing=1.0)
    message = _limit_message(LumoVexRegressor(gamma=1.0, max_iter=5), X, y)
    assert "still improving" in message and "increase max_iter" in message


@pytest.mark.parametrize(
    "tail, verdict",
    [
        (np.cumsum(np.full(60, 0.1)), "still improving"),
        (np.cumsum(np.r_[np.full(59, 0.1), -0.5]), "still improving"),  # one noise update
        # A logistic run on breast_cancer (gamma=0.2) swaps the same functions in
        # and out: its evidence falls back by 3 after nearly every rise of 3.
        (np.tile([0.0, 3.0], 30), "cycling"),
        (np.zeros(30), "still improving"),  # flat: nothing gives back, nothing gained
    ],
)
def test_limit_diagnosis_reads_the_end_of_the_trace(tail, verdict):
    message = limit_diagnosis(np.r_[np.linspace(-50, -10, 100), tail])
    assert message.startswith(f"it was {verdict}")
    assert ("increase max_iter" in message) == (verdict == "still improving")


def test_tol_ends_a_long_fit_where_its_evidence_stalls_without_a_warning():
    X, y = make_friedman1(400, noise=1.0, random_state=0)
    X = StandardScaler().fit_transform(X)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # neither a ConvergenceWarning nor another
        # The median rule's width, at which the run is long.
        early = LumoVexRegressor(gamma="median").fit(X, y)
    full = LumoVexRegressor(gamma="median", tol=0).fit(X, y)
    assert (early.stopped_by_, early.converged_) == ("tol", True)
    assert (full.stopped_by_, full.converged_) == ("converged", True)
    assert early.n_iter_ < 0.8 * full.n_iter_
    # The same course up to the stop, within a thousandth of the final evidence.
    n = early.n_iter_ - 5  # a noise re-estimate may defer the stop by a few iterations
    np.testing.assert_array_equal(
        early.log_marginal_likelihood_[:n], full.log_marginal_likelihood_[:n]
    )
    gain = full.log_marginal_likelihood_[-1] - full.log_marginal_likelihood_[0]
    assert full.log_marginal_likelihood_[-1] - early.log_marginal_likelihood_[-1] < 0.01 * gain

    limited = LumoVexRegressor(tol=0, max_iter=50)
    with pytest.warns(ConvergenceWarning):
        limited.fit(X, y)
    assert (limited.stopped_by_, limited.converged_) == ("max_iter", False)
    with pytest.warns(ConvergenceWarning):
        clf = LumoVexClassifier(max_iter=20, solver="sequential").fit(*load_iris(return_X_y=True))
    assert clf.stopped_by_.tolist() == ["converged", "converged", "max_iter"]


@pytest.mark.parametrize("tol", [-1e-3, float("nan"), float("inf"), "1e-3", True, None])
@pytest.mark.parametrize("estimator", [LumoVexRegressor, LumoVexClassifier])
def test_tol_must_be_a_finite_non_negative_number(estimator, tol):
    X, y = load_iris(return_X_y=True)
    with pytest.raises(ValueError, match="tol must be a finite number >= 0"):
        estimator(tol=tol).fit(X, y)


def test_collapsed_noise_warns_and_a_sound_fit_does_not():
    X, y = make_friedman1(100, noise=1.0, random_state=0)
    X = StandardScaler().fit_transform(X)
    with pytest.warns(UserWarning, match="noise collapsed.*return_std is far too small"):
        collapsed = LumoVexRegressor(gamma=1.0, tol=0).fit(X, y)  # to the end of the run
    assert collapsed.support_.size == 98
    assert 1 / np.sqrt(collapsed.beta_) < 0.05  # the true noise std is 1
    for sound in (
        LumoVexRegressor(),  # the median width
        LumoVexRegressor(gamma=1.0, noise_std=1.0, fixed_noise=True, max_iter=300),
    ):
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            sound.fit(X, y)
        assert not [w for w in record if "collapsed" in str(w.message)]


@pytest.mark.parametrize(
    "noise_std, settings, weighted, warns",
    [
        (1e-10, {}, False, True),  # stops after one function, residuals 0.28
        (1e-10, {}, True, True),  # from weighted statistics
        (1e-12, {"centers": 20, "random_state": 0}, False, True),  # from statistics
        (1e-3, {}, False, False),  # below the noise of 0.1, but not far below
        (0.1, {"centers": 20, "random_state": 0}, False, False),
    ],
)
def test_a_fixed_noise_far_below_the_residuals_warns(noise_std, settings, weighted, warns):
    X, y = noisy_sinc(600 if settings else 100, seed=0)
    w = np.random.default_rng(1).uniform(0.5, 3.0, y.size) if weighted else np.ones(y.size)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        reg = LumoVexRegressor(noise_std=noise_std, fixed_noise=True, **settings).fit(
            X, y, sample_weight=w if weighted else None
        )
    messages = [str(w.message) for w in record if "far below" in str(w.message)]
    assert len(messages) == int(warns), messages
    # The same column twice in a 2-D y (one path for both) warns for each.
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        LumoVexRegressor(noise_std=noise_std, fixed_noise=True, **settings).fit(
            X, np.column_stack([y, y]), sample_weight=w if weighted else None
        )
    assert sum("far below" in str(w.message) for w in record) == 2 * len(messages)
    if warns:
        # The figure is the noise std a learned noise would take.
        used = np.sum(1 - reg.alpha_ * np.diag(reg.sigma_)[:-1]) + 1
        residual = y - reg.predict(X)
        expected = np.sqrt(w @ residual**2 / (w.sum() - used))
        reported = float(re.search(r"reached \(([0-9.e+-]+),", messages[0]).group(1))
        assert reported == pytest.approx(expected, rel=1e-2)  # printed to 3 digits


def test_a_width_whose_noise_collapses_ends_early_and_warns_once_per_search():
    X, y = make_friedman1(300, noise=1.0, random_state=0)
    X = StandardScaler().fit_transform(X)
    narrow = LumoVexRegressor(gamma=2.0)
    with pytest.warns(UserWarning, match=r"gamma=2\): the learned noise collapsed") as record:
        narrow.fit(X, y)
    assert "the fit ended there" in str(record[0].message)
    assert (narrow.stopped_by_, narrow.converged_) == ("noise collapse", False)
    full = LumoVexRegressor(gamma=2.0, tol=0)
    with pytest.warns(UserWarning, match="return_std is far too small"):
        full.fit(X, y)
    assert narrow.n_iter_ < full.n_iter_ / 2
    # The run is the full one up to the iteration the collapse ended it.
    np.testing.assert_array_equal(
        narrow.log_marginal_likelihood_, full.log_marginal_likelihood_[: narrow.n_iter_]
    )
    used = np.sum(1 - narrow.alpha_ * np.diag(narrow.sigma_)[:-1]) + 1
    assert used > len(y) / 3

    gamma = resolve_gamma(X, "rbf", "median")
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("default")
        search = GridSearchCV(LumoVexRegressor(), {"gamma": [gamma, 40 * gamma]}, cv=3)
        search.fit(X, y)
    assert search.best_params_ == {"gamma": gamma}
    assert [w.category for w in record] == [UserWarning]  # the three folds of the narrow width
    assert "collapsed" in str(record[0].message)


def test_augmented_prediction_matches_the_dense_augmented_posterior():
    X, y = noisy_sinc(70, seed=2, span=3.0, zero_spacing=1.0)
    w = np.random.default_rng(3).uniform(0.5, 2.0, 70)
    reg = LumoVexRegressor(gamma=2.0).fit(X, y, sample_weight=w)
    phi = np.hstack([rbf_kernel(X, X[reg.support_], gamma=2.0), np.ones((70, 1))])
    fitted = phi @ np.append(reg.coef_, reg.intercept_)
    prior_variance = np.average((fitted - np.average(fitted, weights=w)) ** 2, weights=w)
    X_new = np.array([[0.0], [1.3], [3.5], [6.0], [40.0]])  # inside, beyond, far away
    mean, std = reg.predict(X_new, return_std=True, augment=True)
    for k, x in enumerate(X_new):
        # The posterior of the model with one more column, the kernel
        # centred at x, with prior variance prior_variance; the bias prior
        # flat to double precision.
        design = np.hstack([phi, rbf_kernel(X, x[None], gamma=2.0)])
        precisions = np.concatenate([reg.alpha_, [0.0, 1 / prior_variance]])
        sigma = np.linalg.inv(reg.beta_ * design.T @ (w[:, None] * design) + np.diag(precisions))
        weights = reg.beta_ * sigma @ design.T @ (w * y)
        row = np.concatenate([rbf_kernel(x[None], X[reg.support_], gamma=2.0)[0], [1.0, 1.0]])
        assert mean[k] == pytest.approx(row @ weights, rel=1e-6, abs=1e-9)
        assert std[k] == pytest.approx(np.sqrt(1 / reg.beta_ + row @ sigma @ row), rel=1e-6)
    plain = reg.predict(X_new, return_std=True)[1]
    # Far away the plain std falls to the noise and the bias; the augmented
    # one keeps the prior variance of the new function on top.
    assert plain[-1] == pytest.approx(np.sqrt(1 / reg.beta_ + reg.sigma_[-1, -1]), rel=1e-9)
    assert std[-1] == pytest.approx(np.sqrt(plain[-1] ** 2 + prior_variance), rel=1e-9)


@pytest.mark.parametrize(
    "settings",
    [
        dict(noise_std=1e-5, fixed_noise=True),
        dict(noise_std=1e-8, fixed_noise=True),
        dict(),  # the noise learned on noise-free targets
    ],
)
def test_augmented_std_of_a_precise_fit_matches_a_high_precision_posterior(settings):
    # A large beta makes beta phi*' phi* - beta^2 b' sigma_ b a difference of
    # nearly equal numbers; the augmented std must neither lose that
    # variance nor fall below the plain std.
    X, y = noisy_sinc(80, seed=5, span=5.0, zero_spacing=1.5, noise_std=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the smallest fixed noise is far below the residuals
        reg = LumoVexRegressor(gamma=0.5, **settings).fit(X, y)
    grid = np.linspace(-5, 5, 601)[:, None]

    def model_kernel(points, centres, gamma):
        # The kernel values the model itself computes: "the same doubles".
        return kernel_matrix(points, centres, "rbf", gamma, 3, 0.0)

    plain = reg.predict(grid, return_std=True)[1]
    mean, std = reg.predict(grid, return_std=True, augment=True)
    assert np.all(std >= plain)
    phi = np.hstack([model_kernel(X, X[reg.support_], gamma=0.5), np.ones((80, 1))])
    prior_variance = np.var(phi @ np.append(reg.coef_, reg.intercept_))
    mpmath.mp.dps = 50
    beta = mpmath.mpf(reg.beta_)
    for k in range(0, 601, 75):
        # The posterior of the fitted precisions with one more column, the
        # kernel at grid[k], evaluated with 50 digits from the same doubles.
        x = grid[k : k + 1]
        design = mpmath.matrix(np.hstack([phi, model_kernel(X, x, gamma=0.5)]).tolist())
        prior = np.concatenate([reg.alpha_, [0.0, 1 / prior_variance]])
        precision = beta * design.T * design + mpmath.diag([mpmath.mpf(a) for a in prior])
        row = mpmath.matrix([[*model_kernel(x, X[reg.support_], gamma=0.5)[0], 1.0, 1.0]])
        variance = (row * precision**-1 * row.T)[0]
        weights = precision**-1 * (beta * design.T * mpmath.matrix(y.tolist()))
        # The engine's sigma_ carries its own rounding (1e-9 relative here).
        assert std[k] == pytest.approx(float(mpmath.sqrt(1 / beta + variance)), rel=1e-7)
        assert mean[k] == pytest.approx(float((row * weights)[0]), rel=1e-6, abs=1e-9)


@pytest.mark.parametrize("kernel", ["linear", "precomputed"])
def test_augmentation_needs_a_kernel_on_the_training_inputs(kernel):
    X, y = noisy_sinc(30, seed=4, span=3.0, zero_spacing=1.0)
    X = rbf_kernel(X, X) if kernel == "precomputed" else X
    reg = LumoVexRegressor(kernel=kernel).fit(X, y)
    with pytest.raises(ValueError, match="augment=True needs"):
        reg.predict(X, return_std=True, augment=True)


@pytest.mark.parametrize("verbose", [-1, 1.5, "yes", None])
def test_verbose_takes_bools_and_non_negative_integers(verbose):
    X, y = noisy_sinc(20, seed=5, span=3.0, zero_spacing=1.0)
    with pytest.raises(ValueError, match="verbose must be a bool or a non-negative integer"):
        LumoVexRegressor(verbose=verbose).fit(X, y)


_HOOK = "callback" in (LumoVex.inference.__doc__ or "")
_LINE = re.compile(
    r"^(LumoVex\w+(?: \[class '\w+'\])?): iteration (\d+), [a-z -]+, (\d+) kept, "
    r"log evidence (\S+)(?:, noise std (\S+))?, (\d+\.\d\d) s$"
)


@pytest.mark.skipif(not _HOOK, reason="the engine has no per-iteration callback yet")
def test_progress_lines_go_to_python_stdout(capfd):
    X, y = noisy_sinc(80, seed=6, span=3.0, zero_spacing=1.0)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):  # what a notebook's stream receives
        reg = LumoVexRegressor(gamma=1.0, verbose=2).fit(X, y)
    out = printed.getvalue().splitlines()
    lines = [_LINE.match(line) for line in out[:-1]]
    assert all(lines) and len(lines) == reg.n_iter_
    assert [int(m[2]) for m in lines] == list(range(1, reg.n_iter_ + 1))
    # The evidence printed is the one recorded, on the scale of y.
    np.testing.assert_allclose(
        [float(m[4]) for m in lines], reg.log_marginal_likelihood_, rtol=1e-5
    )
    assert int(lines[-1][3]) == reg.support_.size
    assert float(lines[-1][5]) == pytest.approx(1 / np.sqrt(reg.beta_), rel=1e-3)
    assert out[-1].startswith(
        f"LumoVexRegressor: converged after {reg.n_iter_} iterations, {reg.support_.size} kept"
    )
    assert capfd.readouterr().out == ""  # the engine's own C-level lines stay off

    iris = load_iris()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        LumoVexClassifier(verbose=1).fit(iris.data, iris.target_names[iris.target])
    summaries = [line for line in printed.getvalue().splitlines() if "after" in line]
    assert [line.split(":")[0] for line in summaries] == [
        f"LumoVexClassifier [class '{name}']" for name in iris.target_names
    ]


_COLLAPSING = StandardScaler().fit_transform(make_friedman1(100, noise=1.0, random_state=0)[0])
_COLLAPSING_Y = make_friedman1(100, noise=1.0, random_state=0)[1]
_SINC_X, _SINC_Y = noisy_sinc(80, seed=1, span=3.0, zero_spacing=1.0)


def _dask_rows(X, y):
    import dask.array as da

    return da.from_array(X, chunks=(30, X.shape[1])), da.from_array(y, chunks=30)


def _partial_fits(X, y):
    model = LumoVexRegressor(centers=X[::4], gamma=1.0, max_iter=3)
    model.partial_fit(X[:40], y[:40])
    model.partial_fit(X[40:], y[40:])


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: LumoVexRegressor(gamma=1.0, max_iter=3).fit(_SINC_X, _SINC_Y), "max_iter"),
        (
            lambda: LumoVexRegressor(gamma=1.0, max_iter=3).fit(
                _SINC_X, _SINC_Y, sample_weight=np.full(80, 2.0)
            ),
            "max_iter",
        ),
        (  # the statistics route
            lambda: LumoVexRegressor(gamma=1.0, max_iter=3, centers=10, random_state=0).fit(
                _SINC_X, _SINC_Y
            ),
            "max_iter",
        ),
        (
            lambda: LumoVexRegressor(gamma=1.0, max_iter=3).fit(
                _SINC_X, np.column_stack([_SINC_Y, -_SINC_Y])
            ),
            "max_iter",
        ),
        (lambda: LumoVexRegressor(gamma=1.0).fit(_COLLAPSING, _COLLAPSING_Y), "collapsed"),
        (
            lambda: LumoVexRegressor(gamma=1.0).fit(
                _COLLAPSING, np.column_stack([_COLLAPSING_Y, _COLLAPSING_Y])
            ),
            "collapsed",
        ),
        (
            lambda: LumoVexRegressor(gamma=1.0, noise_std=1e-9, fixed_noise=True).fit(
                _SINC_X, _SINC_Y
            ),
            "far below",
        ),
        (lambda: _partial_fits(_SINC_X, _SINC_Y), "max_iter"),
        (
            lambda: LumoVexRegressor(gamma=1.0, max_iter=3, centers=10, random_state=0).fit(
                *_dask_rows(_SINC_X, _SINC_Y)
            ),
            "max_iter",
        ),
        (
            lambda: LumoVexClassifier(max_iter=2, solver="sequential").fit(_SINC_X, _SINC_Y > 0),
            "max_iter",
        ),
        (
            lambda: LumoVexClassifier(max_iter=2, solver="sequential").fit(
                _SINC_X, np.digitize(_SINC_Y, [-0.2, 0.3])
            ),
            "max_iter",
        ),
        (
            lambda: LumoVexClassifier(max_iter=2, solver="sequential").fit(
                *_dask_rows(_SINC_X, (_SINC_Y > 0).astype(float))
            ),
            "max_iter",
        ),
    ],
)
def test_every_warning_points_at_the_line_that_called_the_estimator(call, expected):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call()
    ours = [w for w in record if str(w.message).startswith("LumoVex")]
    assert any(expected in str(w.message) for w in ours)
    # The lambda of the case is the caller's line; a package file would be
    # of no use to find it.
    assert {w.filename for w in ours} == {__file__}, [(w.filename, w.lineno) for w in ours]
