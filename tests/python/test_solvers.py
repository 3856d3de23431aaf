"""The classifier's reweighted solver: the module's inference_reweighted
against a dense NumPy Laplace evaluation and the sequential route, and the
estimator's solver setting."""

import os
import threading
import warnings

import numpy as np
import pytest
from scipy.special import expit, log_expit
from sklearn.datasets import make_classification, make_moons
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics.pairwise import rbf_kernel
from threadpoolctl import ThreadpoolController, threadpool_limits

import _lumovex_bindings as lb
import lumovex._kernels
import lumovex._row_passes
import lumovex.estimators._engine_run
from lumovex import LumoVexClassifier
from lumovex._kernels import resolve_gamma
from lumovex._threads import one_blas_thread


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


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"outer_iterations": 0}, ValueError, "outer_iterations must be at least 1"),
        ({"tolerance": 0.0}, ValueError, "tolerance must be positive"),
        ({"start_idx": np.array([0])}, ValueError, "go together"),
        (
            {"start_idx": np.array([-1]), "start_alpha": np.array([1.0])},
            ValueError,
            "column indices",
        ),
    ],
)
def test_reweighted_route_rejects_unusable_settings(moons, kwargs, error, message):
    basis, labels = moons
    with pytest.raises(error, match=message):
        lb.LumoVex(likelihood=lb.Bernoulli).inference_reweighted(basis, labels, **kwargs)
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
    # 400 x 400 candidates: "auto" takes the reweighted route.
    np.testing.assert_array_equal(fitted["auto"].coef_, fast.coef_)
    # A small problem stays with the sequential algorithm.
    small = LumoVexClassifier().fit(X[:100], y[:100])
    reference = LumoVexClassifier(solver="sequential").fit(X[:100], y[:100])
    np.testing.assert_array_equal(small.coef_, reference.coef_)
    with pytest.raises(ValueError, match="solver must be one of"):
        LumoVexClassifier(solver="newton").fit(X, y)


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


def blas_thread_counts():
    return [lib["num_threads"] for lib in ThreadpoolController().select(user_api="blas").info()]


def test_overlapping_one_thread_limits_restore_the_thread_counts():
    # Threads predicting while another fits hold overlapping limits, and the
    # earlier one may end first: the counts must come back all the same.
    with threadpool_limits(limits=2, user_api="blas"):
        before = blas_thread_counts()
        first, second = one_blas_thread(True), one_blas_thread(True)
        first.__enter__()
        second.__enter__()
        first.__exit__(None, None, None)
        assert set(blas_thread_counts()) == {1}  # the second still runs on one thread
        second.__exit__(None, None, None)
        assert blas_thread_counts() == before
        with one_blas_thread(False):
            assert blas_thread_counts() == before


def test_one_thread_limits_hold_in_every_thread():
    # The first thread to size an OpenBLAS pool must not keep the others from
    # sizing it: a fit in a worker thread after one in the main thread ran on
    # every thread and ended in other last bits.
    def limited(seen):
        with one_blas_thread(True):
            seen.append(blas_thread_counts())
        seen.append(blas_thread_counts())

    with threadpool_limits(limits=2, user_api="blas"):
        seen = []
        limited(seen)
        worker = threading.Thread(target=limited, args=(seen,))
        worker.start()
        worker.join()
        limited(seen)
        assert [set(counts) for counts in seen] == [{1}, {2}] * 3


@pytest.mark.parametrize("forking_thread_holds_one", [False, True])
def test_a_forked_child_drops_the_limits_of_its_parents_other_threads(forking_thread_holds_one):
    # A child forked while another thread of its parent holds a limit never
    # sees that limit end: it must not stay on one BLAS thread for good, nor
    # find the limits' lock held by a thread it does not have.
    holding, done = threading.Event(), threading.Event()

    def hold():
        with one_blas_thread(True):
            holding.set()
            done.wait()

    with threadpool_limits(limits=2, user_api="blas"):
        before = blas_thread_counts()
        holder = threading.Thread(target=hold)
        holder.start()
        holding.wait()
        own = one_blas_thread(forking_thread_holds_one)
        own.__enter__()
        pid = os.fork()
        if pid == 0:  # the child: report by exit status only
            ok = blas_thread_counts() == ([1] * len(before) if forking_thread_holds_one else before)
            own.__exit__(None, None, None)
            ok = ok and blas_thread_counts() == before
            with one_blas_thread(True):
                ok = ok and set(blas_thread_counts()) == {1}
            ok = ok and blas_thread_counts() == before
            os._exit(0 if ok else 1)
        own.__exit__(None, None, None)
        done.set()
        holder.join()
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert blas_thread_counts() == before


@pytest.mark.parametrize("route", ["stored", "rows"])
def test_a_limit_ending_during_a_reweighted_fit_leaves_its_one_thread_and_then_the_counts(
    monkeypatch, moons, route
):
    # The engine runs the reweighted route on one BLAS thread whatever the
    # basis size. A limit of another thread (one predicting) that ends while
    # a large fit runs must neither give the run its threads back nor leave
    # the libraries on one thread once the run is over.
    basis, labels = moons
    monkeypatch.setattr(lumovex.estimators._engine_run, "_ONE_THREAD_ELEMENTS", 0)

    other = one_blas_thread(True)
    during = []

    class Progress:
        def begin(self):
            pass

        def __call__(self, step):
            if not during:
                other.__exit__(None, None, None)
            during.append(blas_thread_counts())

    settings = {"iterations": 1000, "use_bias": True}
    with threadpool_limits(limits=2, user_api="blas"):
        before = blas_thread_counts()
        other.__enter__()
        if route == "stored":
            lumovex.estimators._engine_run.run_engine(
                lb.Bernoulli, settings, basis, labels, Progress(), solver="reweighted"
            )
        else:

            class Rows:
                shape = basis.shape

                def __call__(self, request):
                    columns = request["block_columns"]
                    block = basis if columns is None else basis[:, columns]
                    return lb.reweighted_rows_block(request, block, labels, np.ones(labels.size))

            rows = Rows()
            lumovex._row_passes.run_rows(settings, rows, Progress())
        assert during and all(set(step) == {1} for step in during)
        assert blas_thread_counts() == before


def test_convergence_warning_only_for_a_run_stopped_short(monkeypatch):
    X, y = make_moons(n_samples=300, noise=0.3, random_state=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        LumoVexClassifier(solver="reweighted").fit(X, np.arange(300) % 3)
    monkeypatch.setattr(lumovex.estimators._engine_run, "OUTER_STEPS", 1)
    with pytest.warns(ConvergenceWarning, match="stopped at 1 outer steps"):
        model = LumoVexClassifier(solver="reweighted").fit(X, y)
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
    for kernel, inputs, kept_inputs, test in [
        ("rbf", X, X[rows], X),
        ("precomputed", rbf_kernel(X), rbf_kernel(X[rows]), None),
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
            "vector": b @ (working * scales) ** 2,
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
    monkeypatch.setattr(lumovex._row_passes, "ON_DEMAND_MIN_ENTRIES", 0)
    computed = []
    monkeypatch.setattr(
        lumovex._row_passes,
        "kernel_matrix",
        lambda X, centers, *args: (
            computed.append(centers.shape[0]) or lumovex._kernels.kernel_matrix(X, centers, *args)
        ),
    )
    on_demand = LumoVexClassifier(**settings).fit(X, y, sample_weight=weights)
    assert computed and min(computed) < 80  # no N x K matrix: blocks, some of a few columns
    np.testing.assert_array_equal(on_demand.support_, stored.support_)
    # The column lengths and the weighted Gram matrix are summed in another
    # order; where a run's course is sensitive to rounding (the third class
    # here) the two stop at precisions within the convergence tolerance of
    # each other (1e-3 in log alpha).
    tolerance = 1e-8 if n_classes == 2 else 1e-4
    np.testing.assert_allclose(on_demand.predict_proba(X), stored.predict_proba(X), atol=tolerance)
    np.testing.assert_allclose(on_demand.coef_, stored.coef_, rtol=1e3 * tolerance, atol=1e-8)
