"""The reweighted Bernoulli route: the module's inference_reweighted against a
dense NumPy Laplace evaluation and the sequential route."""

import numpy as np
import pytest
from scipy.special import expit, log_expit
from sklearn.datasets import make_moons
from sklearn.metrics.pairwise import rbf_kernel

import _lumovex_bindings as lb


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
