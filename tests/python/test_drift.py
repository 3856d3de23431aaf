"""Gaussian runs on nearly collinear bases return the posterior of their own model.

Smooth kernel bases make the rank-one updates of the fast algorithm lose
accuracy from one update to the next; the engine must notice and recompute, so
that whatever it returns is the exact posterior of its `relevant_idx`,
`alpha` and `beta`. The oracle is the dense posterior and log evidence from
the normal equations, evaluated independently here.
"""

import numpy as np
import pytest

import _lumovex_bindings as lb
from conftest import gaussian_basis, gaussian_log_evidence, unit_columns


def smooth_problem(width, n, seed):
    x = np.linspace(-5, 5, n)
    basis = gaussian_basis(x[:, None], width)
    rng = np.random.default_rng(seed)
    targets = np.sin(x) + np.cos(3 * x) + 0.1 * rng.standard_normal(n)
    return basis, targets


# Widths from moderately to extremely collinear columns; before the drift
# check the widths of 1 and 10 returned fitted values off by 1e-1 and evidence
# off by a factor 20 with fixed noise, and a negative beta with learned noise.
@pytest.mark.parametrize("width", [0.3, 1.0, 3.0, 10.0])
@pytest.mark.parametrize(
    "noise", [{"noise_std": 0.1, "fixed_noise": True}, {}], ids=["fixed", "learned"]
)
@pytest.mark.parametrize("use_bias", [False, True])
def test_returned_model_is_its_own_posterior(width, noise, use_bias):
    basis, targets = smooth_problem(width, 200, seed=8)
    out = lb.LumoVex(use_bias=use_bias, **noise).inference(basis, targets)

    working, scales = unit_columns(basis, use_bias)
    index = out["relevant_idx"]
    phi = working[:, index]
    alpha = out["alpha"] / scales[index] ** 2  # back to the unit columns
    beta = out["beta"]
    assert beta > 0
    precision = beta * phi.T @ phi + np.diag(alpha)
    mean = beta * np.linalg.solve(precision, phi.T @ targets)
    fitted = phi @ mean
    engine_fitted = basis_with_bias(basis, use_bias)[:, index] @ out["mean"]
    # The precision's condition number reaches 1e12 here, and a dense solve
    # itself is then only good to a few 1e-6 in the fitted values (checked
    # against 40-digit arithmetic), so the bound is 1e-5 rather than 1e-6.
    assert np.linalg.norm(engine_fitted - fitted) <= 1e-5 * np.linalg.norm(fitted)
    gamma = 1.0 - out["alpha"] * np.diag(out["covariance"])
    assert np.all((gamma >= -1e-9) & (gamma <= 1 + 1e-9))
    # The engine's evidence omits the -(N/2) log 2 pi constant, as the oracle does.
    evidence = gaussian_log_evidence(phi, targets, alpha, beta)
    assert out["log_marginal_likelihood_trace"][-1] == pytest.approx(evidence, rel=1e-6)


def basis_with_bias(basis, use_bias):
    return np.column_stack([basis, np.ones(len(basis))]) if use_bias else basis
