"""The scikit-learn estimators against scikit-learn's checks and dense NumPy posteriors."""

import copy
import doctest
import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from matplotlib.image import imread
from scipy.special import expit, logit
from sklearn.base import clone
from sklearn.datasets import load_iris, make_blobs, make_moons
from sklearn.exceptions import ConvergenceWarning
from sklearn.feature_selection import SelectFromModel
from sklearn.metrics.pairwise import polynomial_kernel, rbf_kernel
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

from conftest import noisy_sinc
from lumovex import LumoVexClassifier, LumoVexPoissonRegressor, LumoVexRegressor


def _expected_failures(estimator):
    failures = {}
    if isinstance(estimator, LumoVexClassifier) and estimator.kernel == "precomputed":
        reason = (
            "the check builds its inputs without looking at the pairwise tag, so a "
            "precomputed-kernel estimator is handed an 80 x 2 feature matrix"
        )
        failures["check_decision_proba_consistency"] = reason
    return failures


@parametrize_with_checks(
    [
        LumoVexRegressor(),
        LumoVexClassifier(),
        LumoVexRegressor(kernel="linear"),
        LumoVexClassifier(kernel="linear"),
        LumoVexRegressor(kernel="precomputed"),
        LumoVexClassifier(kernel="precomputed"),
        LumoVexPoissonRegressor(),
        LumoVexPoissonRegressor(kernel="linear"),
    ],
    expected_failed_checks=_expected_failures,
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("estimator", [LumoVexRegressor, LumoVexClassifier])
def test_docstring_examples_run(estimator):
    result = doctest.testmod(
        sys.modules[estimator.__module__], optionflags=doctest.NORMALIZE_WHITESPACE
    )
    assert result.attempted > 0 and result.failed == 0


def _assert_at_evidence_fixed_point(alpha, coef, variances):
    # At a maximum of the marginal likelihood every kept precision satisfies
    # alpha = gamma / coef^2 with gamma = 1 - alpha * variance. The run stops
    # once the best re-estimation moves its log precision by less than 1e-3,
    # so the others are close to, not at, that point.
    gamma = 1.0 - alpha * variances[: coef.size]
    np.testing.assert_allclose(alpha, gamma / coef**2, rtol=1e-2)


@pytest.mark.parametrize(
    "kernel, use_bias, y_scale, y_shift",
    [
        ("rbf", True, 1.0, 0.0),
        ("rbf", False, 1.0, 0.0),
        ("linear", True, 1.0, 0.0),
        ("linear", True, 1e7, 3e7),  # where the engine's absolute thresholds used to bite
        ("rbf", False, 1e-9, 0.0),  # below the engine's floor on the starting noise
    ],
)
def test_regressor_posterior_and_predictive_std_match_dense_computation(
    kernel, use_bias, y_scale, y_shift
):
    rng = np.random.default_rng(3)
    X = rng.uniform(-3, 3, (90, 2))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] + 0.1 * rng.standard_normal(90)
    y = y_scale * y + y_shift
    # tol=0: the checks below hold at the evidence's fixed point.
    reg = LumoVexRegressor(kernel=kernel, gamma=0.2, use_bias=use_bias, tol=0).fit(X, y)
    if kernel == "linear":
        assert reg.support_.tolist() == [0, 1]  # both features matter, at any scale of y
    else:
        assert 0 < reg.support_.size <= 20

    def design(Z):
        phi = (
            Z[:, reg.support_] if kernel == "linear" else rbf_kernel(Z, X[reg.support_], gamma=0.2)
        )
        return np.hstack([phi, np.ones((len(Z), 1))]) if use_bias else phi

    # Textbook Gaussian posterior from the fitted precisions alone, on the
    # caller's scale; the bias prior (precision 2^-52 N / var(y)) is flat to
    # double precision here.
    phi = design(X)
    precisions = np.append(reg.alpha_, 0.0) if use_bias else reg.alpha_
    sigma = np.linalg.inv(reg.beta_ * phi.T @ phi + np.diag(precisions))
    mean = reg.beta_ * sigma @ phi.T @ y
    weights = np.append(reg.coef_, reg.intercept_) if use_bias else reg.coef_
    # The engine updates its covariance by rank-one steps between full
    # recomputations; that drift stays near 1e-8 relative.
    np.testing.assert_allclose(reg.sigma_, sigma, rtol=1e-6, atol=1e-6 * np.abs(sigma).max())
    np.testing.assert_allclose(weights, mean, rtol=1e-6, atol=1e-6 * np.abs(mean).max())
    _assert_at_evidence_fixed_point(reg.alpha_, reg.coef_, np.diag(reg.sigma_))

    # Log evidence of y (without -N/2 log 2 pi) at the fitted hyperparameters:
    # -1/2 (-N log beta - sum log A + log|Sigma^-1| + beta |y - phi w|^2 + w' A w).
    # The bias prior is the documented one: centred on the mean of y with
    # precision 2^-52 N / var(y).
    prior_mean = np.zeros_like(weights)
    if use_bias:
        precisions[-1] = 2.0**-52 * len(y) / y.var()
        prior_mean[-1] = y.mean()
    inverse = reg.beta_ * phi.T @ phi + np.diag(precisions)
    offset = weights - prior_mean
    evidence = -0.5 * (
        -len(y) * np.log(reg.beta_)
        - np.sum(np.log(precisions))
        + np.linalg.slogdet(inverse)[1]
        + reg.beta_ * np.sum((y - phi @ weights) ** 2)
        + offset @ np.diag(precisions) @ offset
    )
    # The trace is a running sum of the gains of the actions taken, made exact
    # at each noise re-estimation: rounding only, relative to terms of size N.
    assert reg.log_marginal_likelihood_[-1] == pytest.approx(evidence, rel=1e-9, abs=1e-9 * len(y))

    X_new = rng.uniform(-4, 4, (40, 2))  # partly outside the training range
    phi_new = design(X_new)
    y_mean, y_std = reg.predict(X_new, return_std=True)
    np.testing.assert_allclose(y_mean, phi_new @ mean, rtol=1e-6, atol=1e-8 * y_scale)
    np.testing.assert_allclose(
        y_std, np.sqrt(1.0 / reg.beta_ + np.sum(phi_new @ sigma * phi_new, axis=1)), rtol=1e-6
    )
    np.testing.assert_array_equal(reg.predict(X_new), y_mean)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_laplace_posterior_and_moderated_proba_match_dense_computation(n_classes):
    X, y = make_blobs(150, centers=n_classes, cluster_std=2.5, random_state=0)
    clf = LumoVexClassifier(gamma=0.3).fit(X, y)
    n_problems = 1 if n_classes == 2 else n_classes
    assert clf.coef_.shape == (n_problems, clf.support_.size)
    phi_all = np.hstack([rbf_kernel(X, X[clf.support_], gamma=0.3), np.ones((150, 1))])
    X_new = np.random.default_rng(1).uniform(-15, 15, (60, 2))
    phi_new = np.hstack([rbf_kernel(X_new, X[clf.support_], gamma=0.3), np.ones((60, 1))])

    proba = np.empty((60, n_problems))
    for k in range(n_problems):
        targets = (y == 1) if n_classes == 2 else (y == k)
        kept = np.append(np.isfinite(clf.alpha_[k]), True)  # pruned weights are exactly 0
        assert np.all(clf.coef_[k][~kept[:-1]] == 0) and np.all(clf.sigma_[k][~kept] == 0)
        phi = phi_all[:, kept]
        weights = np.append(clf.coef_[k], clf.intercept_[k])[kept]
        precisions = np.append(clf.alpha_[k], 0.0)[kept]  # flat bias prior, as above
        p = expit(phi @ weights)
        # The mode is where the log posterior is flat; measured on unit-length
        # columns like the optimiser, which stops at a gradient norm of 1e-6.
        gradient = (phi.T @ (targets - p) - precisions * weights) / np.linalg.norm(phi, axis=0)
        assert np.linalg.norm(gradient) < 1e-5
        _assert_at_evidence_fixed_point(precisions[:-1], weights[:-1], np.diag(clf.sigma_[k])[kept])
        sigma = np.linalg.inv(phi.T @ (phi * (p * (1 - p))[:, None]) + np.diag(precisions))
        # Same Cholesky-and-invert as the engine at the same point: rounding only.
        np.testing.assert_allclose(
            clf.sigma_[k][np.ix_(kept, kept)], sigma, rtol=1e-9, atol=1e-9 * np.abs(sigma).max()
        )
        mu_a = phi_new[:, kept] @ weights
        var_a = np.sum(phi_new[:, kept] @ sigma * phi_new[:, kept], axis=1)
        proba[:, k] = expit(mu_a / np.sqrt(1 + np.pi * var_a / 8))

    if n_classes == 2:
        proba = np.column_stack([1 - proba[:, 0], proba[:, 0]])
    else:
        proba /= proba.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(clf.predict_proba(X_new), proba, rtol=1e-7, atol=1e-12)
    np.testing.assert_array_equal(clf.predict(X_new), clf.classes_[proba.argmax(axis=1)])


@pytest.mark.parametrize(
    "labels, flipped",
    [
        (np.array([0, 1]), False),
        (np.array([7, -3]), True),  # integers whose sorted order flips 0/1
        (np.array(["ham", "spam"]), False),
        (np.array(["spam", "ham"]), True),  # strings, positive class sorts first
    ],
)
def test_classifier_maps_any_two_labels(labels, flipped):
    X, t = make_moons(120, noise=0.25, random_state=1)
    reference = LumoVexClassifier(gamma=1.0).fit(X, t)
    clf = LumoVexClassifier(gamma=1.0).fit(X, labels[t])
    np.testing.assert_array_equal(clf.classes_, np.sort(labels))
    X_new = np.random.default_rng(2).uniform(-2, 3, (50, 2))
    np.testing.assert_array_equal(clf.predict(X_new), labels[reference.predict(X_new)])
    proba = clf.predict_proba(X_new)
    # A flipped problem is the mirror image (w -> -w) of the reference; the
    # optimiser's path is mirrored up to rounding, not bit for bit.
    np.testing.assert_allclose(
        proba[:, ::-1] if flipped else proba, reference.predict_proba(X_new), atol=1e-6
    )
    np.testing.assert_array_equal(clf.predict(X_new), clf.classes_[proba.argmax(axis=1)])


def test_multiclass_one_vs_rest_on_iris():
    iris = load_iris()
    X, y = iris.data, iris.target_names[iris.target]
    model = make_pipeline(StandardScaler(), LumoVexClassifier())
    assert cross_val_score(model, X, y, cv=5).mean() > 0.9  # SVC scores about 0.97 here

    serial = LumoVexClassifier().fit(X, y)
    parallel = LumoVexClassifier(n_jobs=2).fit(X, y)
    np.testing.assert_array_equal(parallel.coef_, serial.coef_)
    np.testing.assert_array_equal(parallel.sigma_, serial.sigma_)
    assert serial.classes_.tolist() == ["setosa", "versicolor", "virginica"]
    assert serial.support_.size < 30 and serial.n_iter_.shape == (3,)
    proba = serial.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(serial.predict(X), serial.classes_[proba.argmax(axis=1)])
    assert serial.score(X, y) > 0.95


@pytest.mark.parametrize(
    "kernel",
    [
        "precomputed",
        lambda A, B: rbf_kernel(A, B, gamma=0.1),
    ],
)
def test_other_kernel_forms_reproduce_rbf(kernel):
    X, y = noisy_sinc(80, seed=4)
    X_new = np.linspace(-12, 12, 30).reshape(-1, 1)
    reference = LumoVexRegressor(gamma=0.1).fit(X, y)
    if kernel == "precomputed":
        reg = LumoVexRegressor(kernel=kernel).fit(rbf_kernel(X, X, gamma=0.1), y)
        mean, std = reg.predict(rbf_kernel(X_new, X, gamma=0.1), return_std=True)
        assert reg.support_vectors_.shape == (0, 80)
    else:
        reg = LumoVexRegressor(kernel=kernel).fit(X, y)
        mean, std = reg.predict(X_new, return_std=True)
        np.testing.assert_array_equal(reg.support_vectors_, X[reg.support_])
    np.testing.assert_array_equal(reg.support_, reference.support_)
    # scikit-learn's kernel values and the package's own differ in the last
    # bits (a vector exp, another order of the distance's terms).
    np.testing.assert_allclose(reg.coef_, reference.coef_, rtol=1e-10)
    ref_mean, ref_std = reference.predict(X_new, return_std=True)
    np.testing.assert_allclose(mean, ref_mean, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(std, ref_std, rtol=1e-10)


def test_poly_kernel_uses_gamma_degree_and_coef0():
    X, y = noisy_sinc(60, seed=5)
    X = X / 10
    settings = dict(gamma=0.7, degree=4, coef0=1.5)
    reg = LumoVexRegressor(kernel="poly", **settings).fit(X, y)
    same = LumoVexRegressor(kernel=lambda A, B: polynomial_kernel(A, B, **settings)).fit(X, y)
    np.testing.assert_array_equal(reg.support_, same.support_)
    np.testing.assert_allclose(reg.predict(X), same.predict(X), rtol=1e-12, atol=1e-12)


def _two_feature_problem():
    rng = np.random.default_rng(6)
    X = rng.standard_normal((60, 12))
    return X, 3.0 * X[:, 2] - 2.0 * X[:, 7] + 1.0 + 0.01 * rng.standard_normal(60)


def test_linear_kernel_is_a_sparse_linear_model_on_the_features():
    X, y = _two_feature_problem()
    reg = LumoVexRegressor(kernel="linear").fit(X, y)
    assert {2, 7} <= set(reg.support_.tolist()) and reg.support_.size <= 6
    # One weight per feature, exactly 0 (prior precision inf) where not selected.
    assert reg.coef_.shape == reg.alpha_.shape == (12,)
    pruned = np.setdiff1d(np.arange(12), reg.support_)
    assert np.all(reg.coef_[pruned] == 0) and np.all(reg.alpha_[pruned] == np.inf)
    # Noise 0.01 over 60 samples puts least-squares weights within ~2e-3 of
    # the truth; features kept by chance carry weights of that size only.
    np.testing.assert_allclose(reg.coef_, np.eye(12)[2] * 3.0 - np.eye(12)[7] * 2.0, atol=1e-2)
    assert reg.intercept_ == pytest.approx(1.0, abs=1e-2)
    # A well-determined weight w has precision about 1 / w^2 on the caller's scale.
    np.testing.assert_allclose(reg.alpha_[[2, 7]], [1 / 9, 1 / 4], rtol=1e-2)
    assert reg.sigma_.shape == (reg.support_.size + 1,) * 2  # the selected features, the bias
    np.testing.assert_array_equal(reg.support_vectors_, np.eye(12)[reg.support_])
    X_new = np.random.default_rng(7).standard_normal((5, 12))
    # Products over all 12 features against over the selected ones: rounding.
    np.testing.assert_allclose(reg.predict(X_new), X_new @ reg.coef_ + reg.intercept_, rtol=1e-12)


@pytest.mark.parametrize(
    "estimator, labels",
    [
        (LumoVexRegressor(kernel="linear"), None),
        (LumoVexClassifier(kernel="linear"), [0.0]),  # two classes: one row of weights
        (LumoVexClassifier(kernel="linear"), [-3.0, 3.0]),  # three: one row per class
    ],
)
def test_linear_models_drive_feature_selection(estimator, labels):
    X, y = _two_feature_problem()
    if labels is not None:
        y = np.digitize(y - 1.0, labels)
    selector = SelectFromModel(estimator).fit(X, y)
    assert selector.get_support(indices=True).tolist() == [2, 7]
    model = selector.estimator_
    kept = model.coef_[..., model.support_]
    np.testing.assert_array_equal(model.coef_, kept @ model.support_vectors_)
    assert model.sigma_.shape[-1] == model.support_.size + 1


def test_zero_iterations_leave_the_bias_alone_with_its_closed_form_posterior():
    X, y = noisy_sinc(50, seed=7)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)  # no iteration was asked for
        # A rule's width: the learned scales come with a noise of their own.
        reg = LumoVexRegressor(gamma="median", max_iter=0).fit(X, y)
    assert (reg.n_iter_, reg.converged_, reg.support_.size) == (0, False, 0)
    assert reg.log_marginal_likelihood_.shape == (0,)
    # A flat prior on a constant: the mean of y, with variance 1/(beta N); the
    # noise is still the starting tenth of the targets' standard deviation.
    assert reg.beta_ == pytest.approx(1.0 / (0.1 * y.std(ddof=1)) ** 2)
    assert reg.intercept_ == pytest.approx(y.mean(), rel=1e-9)
    mean, std = reg.predict(X[:3], return_std=True)
    np.testing.assert_allclose(mean, y.mean(), rtol=1e-9)
    np.testing.assert_allclose(std, np.sqrt((1 + 1 / 50) / reg.beta_), rtol=1e-9)

    t = (y > 0.2).astype(int)
    clf = LumoVexClassifier(max_iter=0).fit(X, t)
    assert clf.support_.size == 0 and not clf.converged_.any()
    # Logistic regression on a constant: log-odds of the positive rate, with
    # Laplace variance 1/(N p (1 - p)); the optimiser's tolerance bounds rtol.
    rate = t.mean()
    assert clf.intercept_[0] == pytest.approx(logit(rate), rel=1e-5)
    assert clf.sigma_[0, 0, 0] == pytest.approx(1 / (50 * rate * (1 - rate)), rel=1e-5)


def test_iteration_limit_is_reported():
    X, y = noisy_sinc(80, seed=8)
    with pytest.warns(ConvergenceWarning, match="stopped at max_iter=3 iterations"):
        reg = LumoVexRegressor(gamma=0.1, max_iter=3).fit(X, y)
    assert (reg.n_iter_, reg.converged_, reg.log_marginal_likelihood_.shape) == (3, False, (3,))
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        reg.set_params(max_iter=1000).fit(X, y)
    assert reg.converged_ and reg.n_iter_ == reg.log_marginal_likelihood_.size < 1000

    iris = load_iris()
    # Setosa against the rest stops by itself after 7 iterations, the others
    # need more: the warning names only those two.
    with pytest.warns(ConvergenceWarning, match=r"classes \['versicolor', 'virginica'\]"):
        clf = LumoVexClassifier(max_iter=8, solver="sequential").fit(
            iris.data, iris.target_names[iris.target]
        )
    assert clf.converged_.tolist() == [True, False, False]


def _three_feature_problem():
    rng = np.random.default_rng(12)
    X = rng.standard_normal((60, 6))
    return X, X @ [1.0, -2.0, 0.5, 0.0, 0.0, 0.0] + 0.1 * rng.standard_normal(60)


@pytest.mark.parametrize(
    "kernel, use_bias, factor, shift",
    [
        ("linear", True, 2.0**40, 0.0),  # powers of two: the same fit, bit for bit
        ("rbf", False, 2.0**-60, 0.0),
        ("linear", True, 1e8, 0.0),  # the engine alone keeps 1 of the 3 features
        ("linear", False, 1e-120, 0.0),  # the engine alone finds nothing relevant
        ("rbf", True, 1e120, 0.0),  # the engine alone fails its factorisation
        ("rbf", True, 3.0, 1e6),
    ],
)
def test_the_fit_does_not_depend_on_the_units_of_y(kernel, use_bias, factor, shift):
    X, y = _three_feature_problem()
    # The median rule: learned scales depend on y through an optimiser that is
    # unit-free only to its rounding.
    settings = {"kernel": kernel, "use_bias": use_bias, "gamma": "median"}
    reference = LumoVexRegressor(**settings).fit(X, y)
    reg = LumoVexRegressor(**settings).fit(X, factor * y + shift)
    if kernel == "linear":
        assert reference.support_.tolist() == [0, 1, 2]
    np.testing.assert_array_equal(reg.support_, reference.support_)
    assert reg.n_iter_ == reference.n_iter_
    if np.log2(factor).is_integer() and shift == 0:
        same = np.testing.assert_array_equal
    else:
        # factor * y + shift rounds each target to its new magnitude (for a
        # shift of 1e6, 1e-10 of the spread), which the fit's conditioning
        # amplifies; the largest drift seen is 3e-8.
        def same(actual, desired):
            np.testing.assert_allclose(actual, desired, rtol=1e-6)

    same(reg.coef_, factor * reference.coef_)
    same(reg.intercept_, factor * reference.intercept_ + (shift if use_bias else 0.0))
    same(reg.alpha_, reference.alpha_ / factor**2)
    same(reg.beta_, reference.beta_ / factor**2)
    same(reg.sigma_, reference.sigma_ * factor**2)
    mean, std = reg.predict(X, return_std=True)
    reference_mean, reference_std = reference.predict(X, return_std=True)
    same(mean, factor * reference_mean + shift)
    same(std, factor * reference_std)
    # The density of y carries the Jacobian factor^-N; log(factor) is rounded.
    np.testing.assert_allclose(
        reg.log_marginal_likelihood_,
        reference.log_marginal_likelihood_ - len(y) * np.log(factor),
        rtol=1e-9,
        atol=1e-9 * len(y),
    )


_EPS = np.finfo(np.float64).eps


@pytest.mark.parametrize(
    "kernel, use_bias, value, noise_std, noise",
    [
        ("rbf", True, 3.5, None, _EPS * 3.5),  # the rounding error of the targets
        ("linear", True, -2e-50, None, _EPS * 2e-50),
        ("linear", False, 0.0, None, _EPS),  # zero targets: taken on a unit scale
        ("rbf", True, 7.0, 0.5, 0.5),  # a given noise level is kept
    ],
)
def test_constant_targets_give_the_constant(kernel, use_bias, value, noise_std, noise):
    X, _ = _three_feature_problem()
    reg = LumoVexRegressor(kernel=kernel, use_bias=use_bias, noise_std=noise_std)
    reg.fit(X, np.full(60, value))
    assert reg.support_.size == 0
    # "linear" lists every feature: weight 0, pruned by an infinite precision.
    assert reg.coef_.size == reg.alpha_.size == (6 if kernel == "linear" else 0)
    assert np.all(reg.coef_ == 0) and np.all(reg.alpha_ == np.inf)
    assert (reg.n_iter_, reg.converged_, reg.log_marginal_likelihood_.shape) == (0, True, (0,))
    assert reg.intercept_ == value and reg.beta_ == pytest.approx(noise**-2, rel=1e-15)
    # The flat-prior bias keeps the posterior variance 1 / (beta N).
    assert reg.sigma_.shape == ((1, 1) if use_bias else (0, 0))
    mean, std = reg.predict(np.random.default_rng(13).standard_normal((5, 6)), return_std=True)
    np.testing.assert_array_equal(mean, value)
    np.testing.assert_allclose(std, noise * np.sqrt(1 + use_bias / 60), rtol=1e-15)


@pytest.mark.parametrize("use_bias", [True, False])
def test_all_zero_candidates_are_left_out(use_bias):
    X, y = _three_feature_problem()
    padded = np.zeros((60, 9))
    padded[:, [1, 2, 4, 5, 7, 8]] = X  # zero features 0, 3 and 6
    reference = LumoVexRegressor(kernel="linear", use_bias=use_bias).fit(X, y)
    reg = LumoVexRegressor(kernel="linear", use_bias=use_bias).fit(padded, y)
    np.testing.assert_array_equal(reg.support_, np.array([1, 2, 4, 5, 7, 8])[reference.support_])
    np.testing.assert_array_equal(reg.coef_[[1, 2, 4, 5, 7, 8]], reference.coef_)
    np.testing.assert_array_equal(reg.coef_[[0, 3, 6]], 0.0)
    np.testing.assert_array_equal(reg.predict(padded), reference.predict(X))
    # Zero features alone: without a bias nothing can be fitted (the engine
    # would start from a 0/0 precision); with one, the mean is the model.
    if use_bias:
        constant = LumoVexRegressor(kernel="linear").fit(np.zeros((60, 3)), y)
        assert constant.support_.size == 0
        assert constant.intercept_ == pytest.approx(y.mean(), rel=1e-12)
    else:
        with pytest.raises(ValueError, match="every candidate basis function is zero"):
            LumoVexRegressor(kernel="linear", use_bias=False).fit(np.zeros((60, 3)), y)


def _nan_kernel(A, B):
    return np.full((len(A), len(B)), np.nan)


def _wrong_shape_kernel(A, B):
    return np.ones((len(A), 2))


_X, _Y = noisy_sinc(30, seed=9)
_X3, _Y3 = _three_feature_problem()


@pytest.mark.parametrize(
    "estimator, X, y, error, message",
    [
        (LumoVexRegressor(kernel="sigmoid"), None, None, ValueError, "kernel must be one of"),
        (LumoVexClassifier(gamma=-1.0), None, None, ValueError, "gamma must be"),
        (LumoVexRegressor(gamma=np.inf), None, None, ValueError, "gamma must be"),
        (LumoVexClassifier(gamma="learn"), None, None, ValueError, 'gamma="learn" is the Gaussian'),
        (LumoVexPoissonRegressor(gamma="learn"), None, None, ValueError, '"learn" is the Gau'),
        (LumoVexRegressor(degree=2.5), None, None, ValueError, "degree must be"),
        (LumoVexClassifier(max_iter=-1), None, None, ValueError, "max_iter must be"),
        (LumoVexClassifier(use_bias="no"), None, None, ValueError, "use_bias must be a bool"),
        (LumoVexRegressor(kernel=_nan_kernel), None, None, ValueError, "NaN or infinite"),
        (LumoVexRegressor(kernel=_wrong_shape_kernel), None, None, ValueError, "returned shape"),
        (
            LumoVexRegressor(kernel="poly", degree=400, gamma=100.0),
            None,
            None,
            ValueError,
            "NaN or infinite",
        ),
        (LumoVexRegressor(kernel="precomputed"), np.ones((6, 4)), None, ValueError, "square"),
        (
            LumoVexRegressor(fixed_noise=True),
            None,
            None,
            ValueError,
            "noise_std must be set when fixed_noise is true",
        ),
        (LumoVexRegressor(fixed_noise=1), None, None, ValueError, "fixed_noise must be a bool"),
        (LumoVexRegressor(noise_std=-0.5), None, None, ValueError, "noise_std must be positive"),
        (LumoVexRegressor(noise_std=np.nan), None, None, ValueError, "noise_std must be positive"),
        (LumoVexRegressor(noise_std=np.inf), None, None, ValueError, "noise_std must be positive"),
        (LumoVexRegressor(noise_std=True), None, None, ValueError, "noise_std must be positive"),
        (
            LumoVexRegressor(noise_std=1e-300),
            None,
            None,
            ValueError,
            "noise_std=1e-300 is too extreme",
        ),
        # Magnitudes whose posterior double precision cannot hold: the variances
        # scale with the square of y and the inverse square of the features.
        (LumoVexRegressor(), None, _Y * 1e200, ValueError, "the targets spread over"),
        (LumoVexRegressor(use_bias=False), None, _Y * 1e-200, ValueError, "targets spread over"),
        (
            LumoVexRegressor(),
            None,
            np.full(30, 1e300),
            ValueError,
            "constant targets of magnitude 1e\\+300",
        ),
        (LumoVexRegressor(kernel="linear"), _X3 * 1e-311, _Y3, ValueError, "not representable"),
        (LumoVexRegressor(kernel="linear"), _X3 * 1e-300, _Y3, ValueError, "not representable"),
        (LumoVexRegressor(kernel="linear"), _X3 * 1e300, _Y3, ValueError, "not representable"),
        (LumoVexClassifier(kernel="linear"), _X3 * 1e-311, _Y3, ValueError, "not representable"),
        (LumoVexClassifier(), _X * 1e-300, None, ValueError, "gamma='median' is 1 / "),
        (LumoVexRegressor(gamma="median"), _X * 1e300, None, ValueError, "gamma='median' is 1 / "),
        (LumoVexRegressor(), _X * 1e300, None, ValueError, 'gamma="learn" gives widths that leave'),
        (
            LumoVexRegressor(),
            _X * 1e-300,
            None,
            ValueError,
            'gamma="learn" gives widths that leave',
        ),
        # The engine's own messages come through unchanged.
        (
            LumoVexRegressor(kernel="linear", use_bias=False),
            np.ones((6, 1)),
            np.array([1.0, -1, 1, -1, 1, -1]),
            RuntimeError,
            "no relevant basis function",
        ),
    ],
)
def test_unusable_settings_and_data_raise_with_a_message(estimator, X, y, error, message):
    X = _X if X is None else X
    y = _Y if y is None else y
    if isinstance(estimator, LumoVexClassifier):
        y = (y > 0).astype(int)
    with pytest.raises(error, match=message):
        estimator.fit(X, y[: len(X)])


_FRAME = pd.DataFrame(_X3, columns=[f"x{j}" for j in range(6)])
_ALTERNATING = np.array([1.0, -1, 1, -1, 1, -1])


@pytest.mark.parametrize(
    "estimator, train, change, failing, error",
    [
        # Failures after the basis is built: the old weights must not meet the
        # new kernel, nor the new bias setting.
        (LumoVexRegressor(), (_X, _Y), dict(kernel="poly"), (_X, _Y * 1e200), ValueError),
        (
            LumoVexRegressor(),
            (_X, _Y),
            dict(kernel="linear", use_bias=False),
            (_X, _Y * 1e200),
            ValueError,
        ),
        (LumoVexRegressor(), (_X, _Y), dict(kernel="linear"), (_X, np.full(30, 1e300)), ValueError),
        # The engine's own error, on inputs of another width and without names.
        (
            LumoVexRegressor(kernel="linear"),
            (_FRAME, _Y3),
            dict(use_bias=False),
            (np.ones((6, 1)), _ALTERNATING),
            RuntimeError,
        ),
        (LumoVexClassifier(), (_X, _Y > 0), {}, (_X, np.ones(30)), ValueError),  # one class
        # Failures while the basis is built, and after the engine ran.
        (
            LumoVexClassifier(),
            (_X3, _Y3 > 0),
            dict(kernel="poly", degree=400, gamma=100.0),
            (_X3, _Y3 > 0),
            ValueError,
        ),
        (
            LumoVexClassifier(kernel="linear"),
            (_X3, _Y3 > 0),
            dict(use_bias=False),
            (_X3 * 1e-311, _Y3 > 0),
            ValueError,
        ),
    ],
)
def test_a_failed_refit_leaves_the_fitted_model_as_it_was(estimator, train, change, failing, error):
    def state(model):
        attributes = {
            name: value
            for name, value in vars(model).items()
            if name.endswith("_") and not name.startswith("_")
        }
        if isinstance(model, LumoVexRegressor):
            return attributes, model.predict(train[0], return_std=True)
        return attributes, model.predict_proba(train[0]), model.predict(train[0])

    estimator.fit(*train)
    before = copy.deepcopy(state(estimator))
    estimator.set_params(**change)
    with pytest.raises(error):
        estimator.fit(*failing)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # feature names still those of the fit
        np.testing.assert_equal(state(estimator), before)


@pytest.mark.parametrize(
    "estimator", [LumoVexRegressor(kernel="linear"), LumoVexClassifier(kernel="linear")]
)
def test_predictions_that_overflow_raise(estimator):
    X, y = _three_feature_problem()
    estimator.fit(X, y if isinstance(estimator, LumoVexRegressor) else y > 0)
    predict = getattr(estimator, "predict_proba", estimator.predict)
    predict(X * 1e150)  # far outside the data, but finite
    with pytest.raises(ValueError, match="the prediction overflowed"):
        predict(np.full((2, 6), 1e308))


@pytest.mark.parametrize(
    "make",
    [
        lambda: LumoVexRegressor(gamma=0.1).fit(*noisy_sinc(60, seed=10)),
        lambda: LumoVexClassifier().fit(load_iris().data, load_iris().target),
    ],
)
def test_fitted_models_survive_pickling_and_clone(make):
    model = make()
    restored = pickle.loads(pickle.dumps(model))
    X = np.random.default_rng(11).uniform(-5, 8, (20, model.n_features_in_))
    if isinstance(model, LumoVexRegressor):
        for before, after in zip(
            model.predict(X, return_std=True), restored.predict(X, return_std=True)
        ):
            np.testing.assert_array_equal(after, before)
    else:
        np.testing.assert_array_equal(restored.predict_proba(X), model.predict_proba(X))
        np.testing.assert_array_equal(restored.classes_, model.classes_)
    fresh = clone(model)
    assert fresh.get_params() == model.get_params() and not hasattr(fresh, "coef_")


def test_demonstration_prints_both_comparisons_and_writes_figures(tmp_path):
    demo = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    # The large-data part takes minutes; it is the main job's, not the tests'.
    run = subprocess.run(
        [sys.executable, str(demo), "--out", str(tmp_path / "figs"), "--large-n", "0"],
        capture_output=True,
        text=True,
        timeout=300,
        check=True,
    )
    kept = {
        line.split()[0]: int(line.split()[-1])
        for line in run.stdout.splitlines()
        if line.strip().startswith(("LumoVex", "SVR", "SVC")) and "noise" not in line
    }
    assert set(kept) == {"LumoVexRegressor", "SVR", "LumoVexClassifier", "SVC"}
    # The point of the demonstration: far fewer kept points than the SVMs
    # (the regressor's figures are part (c)'s, the last printed).
    assert kept["LumoVexRegressor"] < kept["SVR"] / 3
    assert kept["LumoVexClassifier"] < kept["SVC"] / 3
    # Part (c): the two relevant inputs have the two largest learned widths.
    widths = next(line for line in run.stdout.splitlines() if "learned widths" in line)
    widths = np.array(widths.split(":")[1].split(), dtype=float)
    assert widths[2:].max() < 1e-3 * widths[:2].min()
    for name in ("sinc.png", "moons.png", "relevance.png"):
        image = imread(tmp_path / "figs" / name)
        assert image.shape[0] > 400 and image.shape[1] > 800
        assert image[..., :3].std() > 0.05  # drawn on, not a blank canvas
