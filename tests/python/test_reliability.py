"""Repeated use of the raw module: failed calls, non-finite input, a long mix
of good and bad calls, and several Python threads at once."""

import gc
import math
import re
import threading

import numpy as np
import psutil
import pytest

import _lumovex_bindings as lb
from conftest import assert_same_result


def problem(likelihood, n=30, f=8, seed=0):
    """Targets from columns 1 and 4 plus a little noise; labels their sign."""
    rng = np.random.default_rng(seed)
    basis = rng.standard_normal((n, f))
    signal = 2.0 * basis[:, 1] - basis[:, 4] + 0.1 * rng.standard_normal(n)
    return basis, (signal > 0).astype(float) if likelihood == lb.Bernoulli else signal


# ---------------------------------------------------------------- failed calls

G, B = lb.Gaussian, lb.Bernoulli
_X, _Y = problem(G)
_XB, _YB = problem(B)


@pytest.mark.parametrize(
    "settings, basis, targets, error, message",
    [
        # beta fixed at 1: every unit column needs |<column, targets>| > 1 to start.
        (
            dict(noise_std=1.0, fixed_noise=True),
            _X,
            1e-3 * _Y,
            RuntimeError,
            "Error: no relevant basis function at initialization",
        ),
        (dict(), _X, _Y[:-1], RuntimeError, "incompatible matrix dimensions"),
        (
            dict(likelihood=B, use_bias=True),
            _XB,
            _YB[:-1],
            RuntimeError,
            "incompatible matrix dimensions",
        ),
        (dict(), np.zeros((0, 8)), np.zeros(0), RuntimeError, "stddev(): object has no elements"),
        (dict(), np.zeros((30, 0)), _Y, RuntimeError, "index_max(): object has no elements"),
        (
            dict(likelihood=B),
            np.full_like(_XB, np.nan),
            _YB,
            RuntimeError,
            "solve(): solution not found",
        ),
        (
            dict(),
            _X.astype(str).astype(object) + "x",
            _Y,
            RuntimeError,
            "basis must be convertible to float64",
        ),
        (dict(), _X, _Y[:, None], RuntimeError, "targets must be 1D"),
        (dict(), _X.tolist(), _Y, TypeError, "incompatible function arguments"),
    ],
)
def test_failed_call_leaves_the_object_as_good_as_new(settings, basis, targets, error, message):
    # The binding copies results only after a successful run, so the earlier
    # results cannot be seen after a failure (tests/cpp/reliability_test.cpp
    # checks the engine's members). Here: the object works on afterwards
    # exactly like a fresh one, and a failing call is repeatable.
    good = problem(settings.get("likelihood", G))
    engine = lb.LumoVex(**settings)
    first = engine.inference(*good)
    with pytest.raises(error, match=re.escape(message)):
        engine.inference(basis, targets)
    assert_same_result(engine.inference(*good), first)
    assert_same_result(lb.LumoVex(**settings).inference(*good), first)
    with pytest.raises(error, match=re.escape(message)):
        lb.LumoVex(**settings).inference(basis, targets)


# ---------------------------------------------------------------- non-finite input


def _drop(basis, column):
    return np.delete(basis, column, axis=1)


@pytest.mark.parametrize("likelihood", [G, B])
@pytest.mark.parametrize("use_bias", [False, True])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("column", [1, 6])  # a relevant column and an irrelevant one
def test_a_column_with_a_non_finite_entry_is_never_selected(likelihood, use_bias, value, column):
    # The column's norm is NaN or inf, so after scaling it holds NaN, every
    # gain it offers is NaN and NaN never wins a selection: the fit is the fit
    # without that column. No guard is involved; IEEE arithmetic decides.
    basis, targets = problem(likelihood)
    spoilt = basis.copy()
    spoilt[5, column] = value
    settings = dict(likelihood=likelihood, use_bias=use_bias)
    with_column = lb.LumoVex(**settings).inference(spoilt, targets)
    without = lb.LumoVex(**settings).inference(_drop(basis, column), targets)

    shifted = without["relevant_idx"] + (without["relevant_idx"] >= column)
    assert column not in with_column["relevant_idx"]
    np.testing.assert_array_equal(with_column["relevant_idx"], shifted)
    for key in ("mean", "covariance", "alpha", "log_marginal_likelihood_trace"):
        # The same model is built by the same steps; only the BLAS products
        # over K columns are blocked differently for K and K - 1, which moves
        # the last few bits (1e-12 seen), hence 1e-9.
        np.testing.assert_allclose(with_column[key], without[key], rtol=1e-9, err_msg=key)


@pytest.mark.parametrize(
    "likelihood, settings",
    [
        (G, dict()),
        (G, dict(use_bias=True)),
        (G, dict(noise_std=0.5, fixed_noise=True)),
        (B, dict()),
        (B, dict(use_bias=True)),
    ],
)
@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_a_non_finite_target_gives_a_non_finite_posterior(likelihood, settings, value):
    # Every inner product with the targets is non-finite, no gain can be
    # positive, and the run stops after its first iteration with the initial
    # model. The engine raises nothing; the estimators reject such targets.
    basis, targets = problem(likelihood)
    targets = targets.copy()
    targets[3] = value
    out = lb.LumoVex(likelihood=likelihood, **settings).inference(basis, targets)
    assert (out["n_iter"], out["status"], out["mean"].size) == (1, 0, 1)
    assert not np.isfinite(out["mean"]).any()


def test_nan_noise_std_passes_the_check_and_gives_nan_results():
    # "noise_std must be positive" compares noise_std <= 0, which NaN fails.
    out = lb.LumoVex(noise_std=math.nan).inference(*problem(G))
    assert math.isnan(out["beta"]) and np.isnan(out["mean"]).all()


# ---------------------------------------------------------------- soak


def _soak_calls():
    """One round of the call mix: successes of both likelihoods and failures
    of every kind. The successful problems are 100 x 40 so that keeping any
    copy of a basis (32 kB) per call would add some 40 MB in the soak."""
    xg, yg = problem(G, n=100, f=40, seed=1)
    xb, yb = problem(B, n=100, f=40, seed=2)
    return [
        (dict(), xg, yg, None),
        (dict(likelihood=B, use_bias=True), xb, yb, None),
        (dict(use_bias=True, prioritize_addition=True), xg, yg, None),
        (dict(), xg, yg[:-1], RuntimeError),
        (dict(noise_std=-1.0), xg, yg, ValueError),
        (dict(noise_std=1.0, fixed_noise=True), xg, 1e-3 * yg, RuntimeError),
        (dict(noise_std=1e-6), np.ones((1, 1)), np.array([1000.0]), None),  # degenerate
        (dict(iterations=-1), xg, yg, RuntimeError),
        (dict(), xg.astype(str), yg, None),
        (dict(), np.array([["a"]]), yg[:1], RuntimeError),
    ]


def _run(calls, count):
    for i in range(count):
        settings, basis, targets, error = calls[i % len(calls)]
        try:
            lb.LumoVex(**settings).inference(basis, targets)
        except Exception as raised:  # the kind is checked, not the message
            assert error is not None and isinstance(raised, error), repr(raised)
        else:
            assert error is None


def test_resident_memory_stops_growing_over_2000_calls():
    calls = _soak_calls()
    process = psutil.Process()
    _run(calls, 200)  # allocator pools, BLAS buffers and caches settle first
    gc.collect()
    warm = process.memory_info().rss
    _run(calls, 1800)
    gc.collect()
    growth = process.memory_info().rss - warm
    # 20 MB leaves room for allocator noise; a leak of one basis per call is
    # several times larger.
    assert growth < 20 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MB"


# ---------------------------------------------------------------- threads


def test_threads_on_separate_objects_agree_with_sequential_calls():
    jobs = []
    for seed in range(6):
        for likelihood, settings in ((G, dict()), (B, dict(use_bias=True))):
            basis, targets = problem(likelihood, n=60, f=20, seed=seed)
            jobs.append((dict(likelihood=likelihood, **settings), basis, targets))
    sequential = [lb.LumoVex(**s).inference(x, y) for s, x, y in jobs]

    n_threads, rounds = 4, 5
    results = [[None] * len(jobs) for _ in range(n_threads)]
    failures = []
    start = threading.Barrier(n_threads)

    def work(thread):
        try:
            start.wait()
            engines = [lb.LumoVex(**s) for s, _, _ in jobs]
            for _ in range(rounds):
                # Each thread walks the jobs from a different offset, so
                # different problems run side by side.
                for k in range(len(jobs)):
                    j = (k + 3 * thread) % len(jobs)
                    results[thread][j] = engines[j].inference(jobs[j][1], jobs[j][2])
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures
    for per_thread in results:
        for got, expected in zip(per_thread, sequential):
            assert_same_result(got, expected)
