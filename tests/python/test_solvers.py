"""The classifier's reweighted solver: the module's inference_reweighted
against a dense NumPy Laplace evaluation and the sequential route, and the
estimator's solver setting."""

import warnings

import numpy as np
import pytest
from scipy.special import expit, log_expit
from sklearn.datasets import make_classification, make_moons
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import rbf_kernel
from threadpoolctl import threadpool_limits

import _lumovex_bindings as lb
import lumovex._kernels
import lumovex._row_passes
import lumovex._validation
import lumovex.estimators._engine_run
from conftest import RecordingEngine, assert_fixed_point, carried_start
from lumovex import LumoVexClassifier
from lumovex._kernels import resolve_gamma
from lumovex.estimators._engine_run import Routes


def dense_laplace(basis, labels, idx, alpha, weights=None):
    """Mode (plain Newton from zero), covariance and Laplace log evidence of
    the logistic model on basis[:, idx] with prior precisions alpha, row n's
    log-likelihood term multiplied by weights[n]."""
    weights = np.ones(labels.size) if weights is None else weights
    phi = basis[:, idx]
    w = np.zeros(idx.size)
    for _ in range(100):
        y = expit(phi @ w)
        gradient = phi.T @ (weights * (y - labels)) + alpha * w
        hessian = phi.T @ (phi * (weights * y * (1 - y))[:, None]) + np.diag(alpha)
        w -= np.linalg.solve(hessian, gradient)
    a = phi @ w
    y = expit(a)
    hessian = phi.T @ (phi * (weights * y * (1 - y))[:, None]) + np.diag(alpha)
    evidence = (
        weights @ (labels * log_expit(a) + (1 - labels) * log_expit(-a))
        - 0.5 * alpha @ w**2
        + 0.5 * np.sum(np.log(alpha))
        - 0.5 * np.linalg.slogdet(hessian)[1]
    )
    return w, np.linalg.inv(hessian), evidence


@pytest.fixture(scope="module")
def moons():
    X, y = make_moons(n_samples=300, noise=0.3, random_state=0)
    return rbf_kernel(X, gamma=2.0), y.astype(float)


@pytest.mark.parametrize("use_bias", [True, False])
def test_reweighted_route_is_the_laplace_posterior_of_its_model(moons, use_bias):
    basis, labels = moons
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=use_bias)
    out = engine.inference_reweighted(basis, labels)
    assert out["status"] == 0
    assert out["n_iter"] == out["log_marginal_likelihood_trace"].size
    working = np.column_stack([basis, np.ones(len(labels))]) if use_bias else basis
    mode, covariance, evidence = dense_laplace(working, labels, out["relevant_idx"], out["alpha"])
    # Newton to rounding on both sides; the conditioning of the kernel
    # columns costs a few digits.
    np.testing.assert_allclose(out["mean"], mode, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(out["covariance"], covariance, rtol=1e-6, atol=1e-10)
    assert out["log_marginal_likelihood_trace"][-1] == pytest.approx(evidence, abs=1e-6)
    # The safeguard keeps the evidence from falling between outer steps.
    assert np.all(np.diff(out["log_marginal_likelihood_trace"]) > -1e-9)
    sequential = engine.inference(basis, labels)
    assert out["log_marginal_likelihood_trace"][-1] >= (
        sequential["log_marginal_likelihood_trace"][-1] - 1.0
    )
    # Started at the sequential route's end point, it takes no action.
    steps = []
    again = engine.inference_reweighted(
        basis,
        labels,
        callback=steps.append,
        start_idx=sequential["relevant_idx"],
        start_alpha=sequential["alpha"],
    )
    assert [step["inner_actions"] for step in steps] == [0]
    np.testing.assert_array_equal(again["relevant_idx"], sequential["relevant_idx"])


def test_a_callback_abandons_a_reweighted_run_and_keeps_the_results(moons):
    basis, labels = moons
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
    before = engine.inference_reweighted(basis[:100, :100], labels[:100])

    def stop(step):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        engine.inference_reweighted(basis, labels, callback=stop)
    after = engine.inference_reweighted(basis[:100, :100], labels[:100])
    np.testing.assert_array_equal(after["mean"], before["mean"])


def _rows_of(basis, labels, *, spoil=None):
    """A rows callable over basis; spoil(request, sums) may change a pass's sums."""

    def rows(request):
        columns = request["block_columns"]
        block = basis if columns is None else basis[:, columns]
        sums = lb.reweighted_rows_block(request, block, labels, np.ones(labels.size))
        return sums if spoil is None else spoil(request, sums)

    return rows


def test_a_callback_returning_true_ends_a_reweighted_run_with_its_results(moons):
    basis, labels = moons
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
    full = engine.inference_reweighted(basis, labels)
    assert full["n_iter"] > 2
    for run in (
        lambda callback: engine.inference_reweighted(basis, labels, callback=callback),
        lambda callback: engine.inference_reweighted_rows(
            _rows_of(basis, labels), basis.shape[1], callback=callback
        ),
    ):
        steps = []
        out = run(lambda step, steps=steps: steps.append(step) or step["iteration"] == 1)
        assert (out["status"], out["n_iter"], len(steps)) == (3, 2, 2)
        assert out["log_marginal_likelihood_trace"][-1] == steps[-1]["log_marginal_likelihood"]


@pytest.mark.parametrize(
    "kind, key, value",
    [
        (3, "scalar", np.nan),  # a Newton evaluation's data term
        (3, "matrix", -1.0),  # a negative curvature on the Hessian's diagonal
        (4, "vector", np.inf),  # a weighted squared length
        (4, "scalar", -5.0),  # t^T B t^ below zero
        (5, "matrix", np.nan),  # Gram columns
    ],
)
def test_rows_returning_impossible_sums_after_the_first_pass_are_refused(moons, kind, key, value):
    basis, labels = moons
    names = {3: "Newton evaluation", 4: "weighted problem", 5: "Gram columns"}

    def spoil(request, sums):
        if request["kind"] == kind:
            sums[key].flat[0] = value
        return sums

    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
    with pytest.raises(RuntimeError, match=f"sums of the {names[kind]} pass"):
        engine.inference_reweighted_rows(
            _rows_of(basis, labels, spoil=spoil), basis.shape[1], whole_gram=False
        )


def test_tolerance_ends_the_reweighted_route_as_the_evidence_levels_off(moons):
    basis, labels = moons
    plain = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True).inference_reweighted(basis, labels)
    trace = plain["log_marginal_likelihood_trace"]
    for tolerance, window in [(1e-3, 50), (3e-2, 20)]:
        steps = []
        engine = lb.LumoVex(
            likelihood=lb.Bernoulli, use_bias=True, tolerance=tolerance, tolerance_window=window
        )
        out = engine.inference_reweighted(basis, labels, callback=steps.append)
        n = out["n_iter"]
        assert out["status"] == 2 and n < plain["n_iter"]
        # The same course until then; and the last steps, of at least
        # `window` inner actions together, rose by at most tolerance times
        # the gain since the first step.
        np.testing.assert_array_equal(out["log_marginal_likelihood_trace"], trace[:n])
        actions = np.cumsum([step["inner_actions"] for step in steps][::-1])
        first = n - 1 - np.flatnonzero(actions >= window)[0]
        before = trace[first - 1] if first else trace[0] - steps[0]["delta"]
        assert trace[n - 1] - before <= tolerance * (trace[n - 1] - trace[0])


def test_a_warm_start_with_a_mode_and_a_budget_continues_a_reweighted_run(moons):
    basis, labels = moons
    rows = _rows_of(basis, labels)
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
    whole = engine.inference_reweighted_rows(rows, basis.shape[1])
    first = engine.inference_reweighted_rows(rows, basis.shape[1], outer_iterations=2)
    # Steps of 4 and 16 actions; the next would have had 64.
    assert whole["n_iter"] > 3 and first["next_budget"] == 64
    rest = engine.inference_reweighted_rows(rows, basis.shape[1], **carried_start(first))
    # The same course: the carried mode is found again to rounding (Newton's
    # search from it stops at once), so the later steps decide as before.
    np.testing.assert_array_equal(rest["relevant_idx"], whole["relevant_idx"])
    assert rest["n_iter"] == whole["n_iter"] - 2
    np.testing.assert_allclose(
        rest["log_marginal_likelihood_trace"], whole["log_marginal_likelihood_trace"][2:], rtol=1e-9
    )
    # start_gain joins the gain the tolerance measures the latest rise
    # against: a large one stalls the run at its first whole step.
    stalling = lb.LumoVex(
        likelihood=lb.Bernoulli, use_bias=True, tolerance=1e-3, tolerance_window=1
    )
    warm = {"start_idx": first["relevant_idx"], "start_alpha": first["alpha"]}
    plain = stalling.inference_reweighted_rows(rows, basis.shape[1], **warm)
    stalled = stalling.inference_reweighted_rows(rows, basis.shape[1], start_gain=1e9, **warm)
    assert plain["n_iter"] > 1 and (stalled["status"], stalled["n_iter"]) == (2, 1)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"start_mean": np.zeros(2)}, ValueError, "start_mean needs start_idx"),
        (
            {"start_idx": np.array([0, 1]), "start_alpha": np.ones(2), "start_mean": np.zeros(3)},
            ValueError,
            "a finite weight for each entry of start_idx",
        ),
        (
            {
                "start_idx": np.array([0]),
                "start_alpha": np.ones(1),
                "start_mean": np.array([np.nan]),
            },
            ValueError,
            "a finite weight for each entry of start_idx",
        ),
        ({"start_budget": -1}, ValueError, "start_budget must not be negative"),
        ({"start_gain": -1.0}, ValueError, "start_gain must be finite and not negative"),
        ({"start_gain": np.nan}, ValueError, "start_gain must be finite and not negative"),
    ],
)
def test_reweighted_rows_reject_unusable_warm_starts(moons, kwargs, error, message):
    basis, labels = moons
    with pytest.raises(error, match=message):
        lb.LumoVex(likelihood=lb.Bernoulli).inference_reweighted_rows(
            _rows_of(basis, labels), basis.shape[1], **kwargs
        )


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"outer_iterations": 0}, ValueError, "outer_iterations must be at least 1"),
        ({"tolerance": 0.0}, ValueError, "tolerance must be positive"),
        ({"start_idx": np.array([0])}, ValueError, "go together"),
        # Past 2**64 (inf too) no column has the index: not column 0.
        *[
            ({"start_idx": np.array([index]), "start_alpha": np.array([1.0])}, ValueError, "column")
            for index in (-1, 2.0**64, 1e20, np.inf, np.uint64(2**64 - 1))
        ],
    ],
)
def test_reweighted_route_rejects_unusable_settings(moons, kwargs, error, message):
    basis, labels = moons
    with pytest.raises(error, match=message):
        lb.LumoVex(likelihood=lb.Bernoulli).inference_reweighted(basis, labels, **kwargs)
    if "start_idx" in kwargs:
        gram = basis.T @ basis
        with pytest.raises(error, match=message):
            lb.LumoVex().inference_from_statistics(
                gram, basis.T @ labels, labels @ labels, labels.sum(), labels.size, **kwargs
            )
    with pytest.raises(ValueError, match="Bernoulli"):
        lb.LumoVex().inference_reweighted(basis, labels)


def test_classifier_solvers_reach_comparable_models():
    X, y = make_moons(n_samples=400, noise=0.3, random_state=1)
    X_test, y_test = make_moons(n_samples=400, noise=0.3, random_state=2)
    fitted = {
        solver: LumoVexClassifier(solver=solver).fit(X, y)
        for solver in ("auto", "reweighted", "sequential")
    }
    fast, slow = fitted["reweighted"], fitted["sequential"]
    assert fast.converged_.all() and slow.converged_.all()
    # The two routes take different courses to local optima of the same
    # evidence: over the benchmark problems the reweighted one ends from 1.3
    # nats below to 6.5 above the sequential one (1.06 below here).
    assert fast.log_marginal_likelihood_[0][-1] >= slow.log_marginal_likelihood_[0][-1] - 2.0
    assert abs(fast.score(X_test, y_test) - slow.score(X_test, y_test)) <= 0.02
    # "auto" takes the reweighted route whatever the size (weights never
    # change the route), the sequential one only for max_iter=0.
    np.testing.assert_array_equal(fitted["auto"].coef_, fast.coef_)
    small = LumoVexClassifier().fit(X[:100], y[:100])
    reference = LumoVexClassifier(solver="reweighted").fit(X[:100], y[:100])
    np.testing.assert_array_equal(small.coef_, reference.coef_)
    first = LumoVexClassifier(max_iter=0).fit(X, y)
    np.testing.assert_array_equal(first.n_iter_, [0])
    with pytest.raises(ValueError, match="solver must be one of"):
        LumoVexClassifier(solver="newton").fit(X, y)


@pytest.mark.parametrize("n_samples", [150, 200])
def test_weights_never_change_the_default_classifiers_route(n_samples):
    # Unit weights are the unweighted problem and integer weights its
    # repeated rows, small problems included (repeated training points
    # offered once as candidates).
    X, y = make_moons(n_samples=n_samples, noise=0.3, random_state=n_samples)
    counts = np.random.default_rng(n_samples).integers(0, 4, n_samples)
    plain = LumoVexClassifier().fit(X, y)
    unit = LumoVexClassifier().fit(X, y, sample_weight=np.ones(n_samples))
    weighted = LumoVexClassifier().fit(X, y, sample_weight=counts)
    repeated = LumoVexClassifier().fit(np.repeat(X, counts, axis=0), np.repeat(y, counts))
    np.testing.assert_allclose(unit.predict_proba(X), plain.predict_proba(X), atol=1e-6)
    np.testing.assert_allclose(weighted.predict_proba(X), repeated.predict_proba(X), atol=1e-4)


@pytest.mark.parametrize("scale", [1e150, 1e153, 1e160, 1e-160])
def test_both_solvers_refuse_or_fit_features_of_extreme_scale(scale):
    # Squared on its own scale a feature past 1e154 overflows: the reweighted
    # route squared its weighted lengths so and, every column then scaled to
    # 0, returned the bias alone.
    rng = np.random.default_rng(0)
    X = rng.standard_normal((2000, 3))
    y = (X[:, 0] + 0.3 * rng.standard_normal(2000) > 0).astype(int)
    outcomes = []
    for solver in ("sequential", "reweighted"):
        try:
            model = LumoVexClassifier(kernel="linear", solver=solver).fit(X * scale, y)
            outcomes.append((model.support_.tolist(), round(model.coef_[0, 0] * scale, 3)))
        except ValueError as error:
            assert "rescale X" in str(error)
            outcomes.append("refused")
    assert outcomes[0] == outcomes[1]


def test_reweighted_fit_does_not_depend_on_the_blas_thread_count():
    X, y = make_classification(n_samples=1500, n_features=10, random_state=3)
    fits = []
    for threads in (1, 2):
        with threadpool_limits(limits=threads, user_api="blas"):
            fits.append(LumoVexClassifier(centers=300, random_state=0).fit(X, y))
    # The kernel matrix itself is a BLAS product and differs in its last bits
    # between thread counts; the engine's run does not add to that.
    np.testing.assert_array_equal(fits[0].support_, fits[1].support_)
    np.testing.assert_array_equal(fits[0].n_iter_, fits[1].n_iter_)
    np.testing.assert_allclose(fits[0].coef_, fits[1].coef_, rtol=1e-7)


def test_convergence_warning_only_for_a_run_stopped_short():
    X, y = make_moons(n_samples=300, noise=0.3, random_state=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        LumoVexClassifier(solver="reweighted").fit(X, np.arange(300) % 3)
    model = LumoVexClassifier(solver="reweighted")
    model._routes = Routes(outer_steps=1)
    with pytest.warns(ConvergenceWarning, match="stopped at 1 outer steps"):
        model.fit(X, y)
    assert not model.converged_.any()


# Row weights: a row of weight k is k copies of it.


@pytest.fixture(scope="module")
def imbalanced():
    """A 9:1 problem with integer weights 0-3 (some rows left out, some repeated)."""
    X, y = make_classification(
        n_samples=120, n_features=4, weights=[0.9], flip_y=0.05, random_state=4
    )
    weights = np.random.default_rng(0).integers(0, 4, size=y.size).astype(float)
    return X, y.astype(float), weights


@pytest.mark.parametrize("use_bias", [True, False])
def test_weighted_reweighted_route_is_the_repeated_rows_fit(imbalanced, use_bias):
    X, labels, weights = imbalanced
    basis = rbf_kernel(X, X[::3], gamma=0.3)
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=use_bias)
    out = engine.inference_reweighted(basis, labels, weights=weights)
    copies = weights.astype(int)
    repeated = engine.inference_reweighted(
        np.repeat(basis, copies, axis=0), np.repeat(labels, copies)
    )
    assert out["status"] == 0 and repeated["status"] == 0
    np.testing.assert_array_equal(out["relevant_idx"], repeated["relevant_idx"])
    np.testing.assert_allclose(out["mean"], repeated["mean"], rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(out["covariance"], repeated["covariance"], rtol=1e-6, atol=1e-10)
    np.testing.assert_allclose(
        out["log_marginal_likelihood_trace"], repeated["log_marginal_likelihood_trace"], rtol=1e-8
    )
    # The weighted Laplace posterior itself, non-integer weights included:
    # the gradient of the weighted objective vanishes at the mode.
    fractional = weights * 0.7 + 0.05
    out = engine.inference_reweighted(basis, labels, weights=fractional)
    working = np.column_stack([basis, np.ones(len(labels))]) if use_bias else basis
    idx, alpha = out["relevant_idx"], out["alpha"]
    mode, covariance, evidence = dense_laplace(working, labels, idx, alpha, fractional)
    phi = working[:, idx]
    gradient = phi.T @ (fractional * (expit(phi @ out["mean"]) - labels)) + alpha * out["mean"]
    assert np.max(np.abs(gradient)) < 1e-8 * (1 + np.max(np.abs(alpha * out["mean"])))
    np.testing.assert_allclose(out["mean"], mode, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(out["covariance"], covariance, rtol=1e-6, atol=1e-10)
    assert out["log_marginal_likelihood_trace"][-1] == pytest.approx(evidence, abs=1e-6)


@pytest.mark.parametrize(
    "weights, message",
    [
        (np.ones((120, 1)), "weights must be 1D"),
        (np.ones(119), "weights has 119 entries for 120 rows"),
        (np.r_[-1.0, np.ones(119)], "finite and non-negative"),
        (np.r_[np.nan, np.ones(119)], "finite and non-negative"),
        (np.zeros(120), "all zero"),
    ],
)
def test_reweighted_route_rejects_unusable_weights(imbalanced, weights, message):
    X, labels, _ = imbalanced
    engine = lb.LumoVex(likelihood=lb.Bernoulli)
    with pytest.raises(ValueError, match=message):
        engine.inference_reweighted(rbf_kernel(X, X[::3]), labels, weights=weights)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_sample_weight_is_the_repeated_rows_fit(n_classes):
    X, y = make_classification(
        n_samples=150,
        n_features=4,
        n_informative=3,
        n_redundant=0,
        n_classes=n_classes,
        n_clusters_per_class=1,
        weights=[0.8, 0.15][: n_classes - 1],
        random_state=5,
    )
    weights = np.random.default_rng(1).integers(0, 4, size=y.size)
    copies = np.repeat(np.arange(y.size), weights)
    # The default width counts the repeats; the centres are the same points.
    assert resolve_gamma(X, "rbf", "median", weights.astype(float)) == pytest.approx(
        resolve_gamma(X[copies], "rbf", "median"), rel=1e-12
    )
    settings = {"centers": X[::2], "solver": "reweighted"}
    weighted = LumoVexClassifier(**settings).fit(X, y, sample_weight=weights)
    repeated = LumoVexClassifier(**settings).fit(X[copies], y[copies])
    assert weighted.converged_.all() and repeated.converged_.all()
    np.testing.assert_array_equal(weighted.support_, repeated.support_)
    np.testing.assert_allclose(weighted.coef_, repeated.coef_, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(weighted.intercept_, repeated.intercept_, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(
        weighted.predict_proba(X), repeated.predict_proba(X), rtol=1e-6, atol=1e-9
    )
    # Balancing moves the boundary into the majority class.
    balanced = LumoVexClassifier(**settings, class_weight="balanced").fit(X, y)
    plain = LumoVexClassifier(**settings).fit(X, y)
    rare = n_classes - 1
    assert np.sum(balanced.predict(X) == rare) > np.sum(plain.predict(X) == rare)


def test_class_weight_is_the_equivalent_sample_weight(imbalanced):
    X, y, weights = imbalanced
    labels = np.where(y == 1, "rare", "common")
    counts = {"rare": weights[y == 1].sum(), "common": weights[y == 0].sum()}
    cases = [
        ("balanced", {c: weights.sum() / (2 * n) for c, n in counts.items()}),
        ({"rare": 5.0}, {"rare": 5.0, "common": 1.0}),
    ]
    for class_weight, per_class in cases:
        equivalent = weights * np.vectorize(per_class.get)(labels)
        by_class = LumoVexClassifier(class_weight=class_weight).fit(
            X, labels, sample_weight=weights
        )
        by_row = LumoVexClassifier().fit(X, labels, sample_weight=equivalent)
        np.testing.assert_array_equal(by_class.support_, by_row.support_)
        np.testing.assert_allclose(by_class.coef_, by_row.coef_, rtol=1e-12)


def test_rows_of_weight_zero_and_their_candidates_are_left_out(imbalanced):
    X, y, weights = imbalanced
    rows = weights > 0
    # The kept rows' kernel is cut from the whole one: computed apart, its
    # BLAS product can differ in the last bits.
    gram = rbf_kernel(X)
    for kernel, inputs, kept_inputs, test in [
        ("rbf", X, X[rows], X),
        ("precomputed", gram, gram[np.ix_(rows, rows)], None),
    ]:
        weighted = LumoVexClassifier(kernel=kernel).fit(inputs, y, sample_weight=weights)
        kept = LumoVexClassifier(kernel=kernel).fit(kept_inputs, y[rows], weights[rows])
        if kernel == "precomputed":
            # support_ indexes the caller's kernel columns.
            np.testing.assert_array_equal(weighted.support_, np.flatnonzero(rows)[kept.support_])
            test, kept_test = inputs, inputs[:, rows]
        else:
            np.testing.assert_array_equal(weighted.centers_, X[rows])
            kept_test = test
        np.testing.assert_allclose(
            weighted.predict_proba(test), kept.predict_proba(kept_test), rtol=1e-12
        )


@pytest.mark.parametrize(
    "settings, sample_weight, message",
    [
        ({"solver": "sequential"}, "ones", "solver='sequential' has no row weights"),
        ({"solver": "sequential", "class_weight": "balanced"}, None, "no row weights"),
        ({"max_iter": 0}, "ones", "needs max_iter >= 1"),
        ({"class_weight": "even"}, None, "class_weight must be None, 'balanced' or a dict"),
        ({"class_weight": {7: 1.0}}, None, "not in class_weight|not found"),
        *[
            ({"class_weight": {1: weight}}, None, "class_weight must map labels to finite")
            for weight in (np.inf, np.nan, -1.0, "2")
        ],
        ({}, "negative", "Negative values in data passed to `sample_weight`"),
        ({}, "one class", "at least 2 classes are needed"),
        ({}, "short", "sample_weight.shape"),
    ],
)
def test_classifier_rejects_unusable_weights(imbalanced, settings, sample_weight, message):
    X, y, _ = imbalanced
    sample_weight = {
        None: None,
        "ones": np.ones(y.size),
        "negative": np.r_[-1.0, np.ones(y.size - 1)],
        "one class": (y == 1).astype(float),
        "short": np.ones(3),
    }[sample_weight]
    with pytest.raises(ValueError, match=message):
        LumoVexClassifier(**settings).fit(X, y, sample_weight=sample_weight)


# Rows read through passes: the per-block sums, and whole fits on row sources.


def _request(kind, scales, used=(), w=(), missing=(), full_gram=False):
    used = np.asarray(used, dtype=np.int64)
    features = scales.size - 1  # with a bias
    block_columns = used[used < features] if kind in (2, 3) else None
    return {
        "kind": kind,
        "likelihood": lb.Bernoulli,
        "features": features,
        "scales": scales,
        "used": used,
        "w": np.asarray(w, dtype=float),
        "missing": np.asarray(missing, dtype=np.int64),
        "full_gram": full_gram,
        "block_columns": block_columns,
    }


def test_row_pass_sums_over_blocks_are_the_dense_sums():
    rng = np.random.default_rng(3)
    basis = rng.random((50, 6))
    labels = (rng.random(50) < 0.4).astype(float)
    weights = rng.integers(0, 3, 50).astype(float)
    scales = rng.uniform(0.5, 2.0, 7)
    working = np.column_stack([basis, np.ones(50)]) / scales
    used, w = np.array([4, 6, 1]), np.array([0.7, -0.3, 1.2])
    a = working[:, used] @ w
    y = expit(a)
    b = weights * y * (1 - y)
    pseudo = a + (labels - y) / (y * (1 - y))
    softened = (0.9 * (2 * labels - 1) + 1) / 2
    expected = {
        0: {"scalar": [weights.sum()], "vector": weights @ basis**2},
        1: {"vector": working.T @ (weights * (2 * labels - 1))},
        2: {
            "vector": [
                weights @ working[:, 4] ** 2,
                weights @ (working[:, 4] * np.log(softened / (1 - softened))),
            ]
        },
        3: {
            "scalar": [weights @ (np.logaddexp(0, a) - labels * a)],
            "vector": working[:, used].T @ (weights * (y - labels)),
            "matrix": np.triu(working[:, used].T @ (b[:, None] * working[:, used])),
        },
        4: {
            "scalar": [b @ pseudo**2],
            "vector": b @ working**2,
            "second": (working * scales).T @ (b * pseudo),
            "matrix": np.triu(working.T @ (b[:, None] * working)),
        },
        5: {"matrix": (working * scales).T @ (b[:, None] * working[:, [0, 5]])},
    }
    for kind, sums in expected.items():
        request = _request(kind, scales, used, w, missing=[0, 5], full_gram=True)
        if kind == 2:
            request = _request(kind, scales, used[:1])
        columns = request["block_columns"]
        block = basis if columns is None else basis[:, columns]
        # Three blocks, the last two summed apart and added, as chunks are.
        first = lb.reweighted_rows_block(request, block[:20], labels[:20], weights[:20])
        rest = lb.reweighted_rows_block(request, block[20:35], labels[20:35], weights[20:35])
        rest = lb.reweighted_rows_block(request, block[35:], labels[35:], weights[35:], rest)
        for key, value in sums.items():
            np.testing.assert_allclose(
                first[key] + rest[key], value, rtol=1e-12, atol=1e-12, err_msg=f"{kind} {key}"
            )
    with pytest.raises(ValueError, match="block has 6 columns; this pass reads 2"):
        lb.reweighted_rows_block(_request(3, scales, used, w), basis, labels, weights)
    # Every working column is a caller column or the bias: more scales would
    # read columns past the block's.
    for key, value in [("used", [4, -1]), ("used", [4.5]), ("missing", [np.nan])]:
        request = {**_request(3, scales, used, w), key: np.array(value)}
        with pytest.raises(ValueError, match=f"{key} must hold column indices"):
            lb.reweighted_rows_block(request, basis[:, :2], labels, weights)
    for kind, extra in [(1, 1), (4, 2), (4, 20_000), (5, 3)]:
        request = _request(kind, np.ones(7 + extra), used, w, missing=[0, 5], full_gram=True)
        request["features"] = 6
        with pytest.raises(ValueError, match=f"scales has {7 + extra} entries"):
            lb.reweighted_rows_block(request, basis, labels, weights)
    with pytest.raises(ValueError, match="not the writeable float64 array"):
        lb.reweighted_rows_block(
            _request(1, scales), basis, labels, weights, {"scalar": np.zeros(1), "vector": [0.0]}
        )


@pytest.mark.parametrize("use_bias", [True, False])
def test_reweighted_fit_on_a_row_callable_is_the_stored_basis_fit(moons, use_bias):
    basis, labels = moons
    weights = np.random.default_rng(2).integers(1, 4, labels.size).astype(float)
    passes = []

    def rows(request):
        passes.append(request["block_columns"])
        sums = None
        for start in range(0, labels.size, 70):  # blocks of another size
            columns = request["block_columns"]
            block = basis[start : start + 70]
            block = block if columns is None else block[:, columns]
            sums = lb.reweighted_rows_block(
                request, block, labels[start : start + 70], weights[start : start + 70], sums
            )
        return sums

    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=use_bias)
    stored = engine.inference_reweighted(basis, labels, weights=weights)
    for whole_gram in (True, False):
        passes.clear()
        out = engine.inference_reweighted_rows(rows, basis.shape[1], whole_gram=whole_gram)
        np.testing.assert_array_equal(out["relevant_idx"], stored["relevant_idx"])
        np.testing.assert_allclose(out["mean"], stored["mean"], rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(
            out["log_marginal_likelihood_trace"][-1],
            stored["log_marginal_likelihood_trace"][-1],
            rtol=1e-10,
        )
        # Newton steps read the selected columns only: a few of 300.
        selected = [columns for columns in passes if columns is not None]
        assert selected and max(columns.size for columns in selected) < 30
    with pytest.raises(ZeroDivisionError):
        engine.inference_reweighted_rows(lambda request: 1 / 0, basis.shape[1])
    with pytest.raises(ValueError, match="another shape"):
        engine.inference_reweighted_rows(
            lambda request: {**rows(request), "vector": np.zeros(3)}, basis.shape[1]
        )
    np.testing.assert_array_equal(
        engine.inference_reweighted(basis, labels, weights=weights)["mean"], stored["mean"]
    )


@pytest.mark.parametrize("n_classes", [2, 3])
def test_classifier_computing_kernel_rows_per_pass_fits_the_stored_model(monkeypatch, n_classes):
    X, y = make_classification(
        n_samples=900, n_features=5, n_informative=3, n_classes=n_classes, random_state=7
    )
    weights = np.random.default_rng(4).uniform(0.5, 2.0, y.size)
    settings = {"centers": 80, "random_state": 0, "gamma": 0.1}
    stored = LumoVexClassifier(**settings).fit(X, y, sample_weight=weights)
    computed = []
    monkeypatch.setattr(
        lumovex._row_passes,
        "kernel_matrix",
        lambda X, centers, *args: (
            computed.append(centers.shape[0]) or lumovex._kernels.kernel_matrix(X, centers, *args)
        ),
    )
    # Without a kernel cache, which would keep every block whole.
    on_demand = LumoVexClassifier(cache_size=0, **settings)
    on_demand._routes = Routes(on_demand_min_entries=0)
    on_demand.fit(X, y, sample_weight=weights)
    assert computed and min(computed) < 80  # no N x K matrix: blocks, some of a few columns
    np.testing.assert_array_equal(on_demand.support_, stored.support_)
    # The column lengths and the weighted Gram matrix are summed in another
    # order; where a run's course is sensitive to rounding (the third class
    # here) the two stop at precisions within the convergence tolerance of
    # each other (1e-3 in log alpha).
    tolerance = 1e-8 if n_classes == 2 else 1e-4
    np.testing.assert_allclose(on_demand.predict_proba(X), stored.predict_proba(X), atol=tolerance)
    np.testing.assert_allclose(on_demand.coef_, stored.coef_, rtol=1e3 * tolerance, atol=1e-8)


def test_classifier_subsample_stage_ends_at_a_fixed_point_of_the_full_problem(monkeypatch):
    X, y = make_classification(n_samples=1600, n_features=5, random_state=3)
    settings = {"centers": 60, "random_state": 0, "gamma": 0.1}
    direct = LumoVexClassifier(**settings).fit(X, y)
    runs = []
    real = lb.LumoVex.inference_reweighted_rows
    monkeypatch.setattr(
        lumovex.estimators._engine_run,
        "LumoVex",
        lambda **kwargs: RecordingEngine(real, runs, lb.LumoVex(**kwargs)),
    )
    staged = LumoVexClassifier(**settings)
    staged._routes = Routes(subsample_min_rows=1000)
    staged.fit(X, y)
    # Two runs: on every 16th row, then on all rows from where it ended.
    assert [rows.shape[0] for rows, _ in runs] == [100, 1600]
    first, second = (out for _, out in runs)
    assert second["status"] in (0, 2)
    np.testing.assert_array_equal(staged.n_iter_, [second["n_iter"]])
    # Its end is a fixed point of the full problem: a run started there with
    # its mode changes no function and no precision (a converged first step).
    assert_fixed_point(runs[1][0], second)
    # A model of the same quality as the direct fit's.
    assert abs(staged.score(X, y) - direct.score(X, y)) < 0.02


def test_kernel_cache_keeps_the_first_blocks_and_fits_the_same_model(monkeypatch):
    X, y = make_classification(n_samples=3 * 4096 + 100, n_features=5, random_state=2)
    settings = {"centers": 40, "random_state": 0, "gamma": 0.1}
    computed = []
    monkeypatch.setattr(
        lumovex._row_passes,
        "kernel_matrix",
        lambda X, centers, *args: (
            computed.append(X.shape[0]) or lumovex._kernels.kernel_matrix(X, centers, *args)
        ),
    )
    fits = {}
    # MiB: none; two of the four blocks of 40 columns (1.25 MiB each); all.
    for size in (0, 2 * 4096 * 40 * 8 / 2**20, 100):
        computed.clear()
        fits[size] = LumoVexClassifier(cache_size=size, **settings)
        fits[size]._routes = Routes(on_demand_min_entries=0)
        fits[size].fit(X, y)
        fits[size].evaluations = len(computed)
    none, two, every = fits.values()
    passes = none.evaluations / 4  # every pass evaluates all four blocks
    assert two.evaluations == 2 * passes + 2 and every.evaluations == 4
    for fit in (two, every):
        np.testing.assert_array_equal(fit.support_, none.support_)
        # A Newton step's columns are read from the kept blocks rather than
        # evaluated alone: the same values to rounding.
        np.testing.assert_allclose(fit.coef_, none.coef_, rtol=1e-7, atol=1e-10)


@pytest.mark.parametrize(
    "cache_size, error, message",
    [
        (-1, ValueError, "cache_size must be None or a number of MiB >= 0"),
        ("big", ValueError, "cache_size must be None or a number of MiB >= 0"),
        # Beyond the 100 kB available (the whole matrix is 320 kB).
        (0.5, MemoryError, "more than the 0.10 MiB of available memory; pass a smaller cache_size"),
    ],
)
def test_classifier_refuses_unusable_kernel_caches(monkeypatch, cache_size, error, message):
    X, y = make_classification(n_samples=200, n_features=5, random_state=2)
    monkeypatch.setattr(lumovex._validation, "_available_memory", lambda: 100 * 2**10)
    model = LumoVexClassifier(centers=200, cache_size=cache_size, random_state=0)
    model._routes = Routes(on_demand_min_entries=0)
    with pytest.raises(error, match=message):
        model.fit(X, y)
