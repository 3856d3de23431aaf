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
import lumovex.estimators._engine_run
from lumovex import LumoVexClassifier


def dense_laplace(basis, labels, idx, alpha):
    """Mode (plain Newton from zero), covariance and Laplace log evidence of
    the logistic model on basis[:, idx] with prior precisions alpha."""
    phi = basis[:, idx]
    w = np.zeros(idx.size)
    for _ in range(100):
        y = expit(phi @ w)
        gradient = phi.T @ (y - labels) + alpha * w
        hessian = phi.T @ (phi * (y * (1 - y))[:, None]) + np.diag(alpha)
        w -= np.linalg.solve(hessian, gradient)
    a = phi @ w
    y = expit(a)
    hessian = phi.T @ (phi * (y * (1 - y))[:, None]) + np.diag(alpha)
    evidence = (
        np.sum(labels * log_expit(a) + (1 - labels) * log_expit(-a))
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


def test_convergence_warning_only_for_a_run_stopped_short(monkeypatch):
    X, y = make_moons(n_samples=300, noise=0.3, random_state=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        LumoVexClassifier(solver="reweighted").fit(X, np.arange(300) % 3)
    monkeypatch.setattr(lumovex.estimators._engine_run, "OUTER_STEPS", 1)
    with pytest.warns(ConvergenceWarning, match="stopped at 1 outer steps"):
        model = LumoVexClassifier(solver="reweighted").fit(X, y)
    assert not model.converged_.any()
