"""Gaussian runs on nearly collinear bases return the posterior of their own model.

Smooth kernel bases make the rank-one updates of the fast algorithm lose
accuracy from one update to the next; the engine must notice and recompute, so
that whatever it returns is the exact posterior of its `relevant_idx`,
`alpha` and `beta`. The oracle is the dense posterior and log evidence from
the normal equations, evaluated independently here in 40-digit arithmetic: on
these bases the precision's condition number has reached 6e12 (which model a
run ends on follows its last bits), where a dense solve in double precision
was itself off by 4e-5 in the fitted values and 2e-5 in the evidence.
"""

import mpmath
import numpy as np
import pytest

import _lumovex_bindings as lb
from conftest import gaussian_basis, unit_columns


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
    fitted, evidence = exact_posterior(phi, targets, alpha, beta)
    engine_fitted = basis_with_bias(basis, use_bias)[:, index] @ out["mean"]
    # A backward-stable solve with H guarantees the fitted values only to
    # about eps * cond(H) relative (in practice far better); the evidence
    # below is the sharp check. Without the drift check these runs' fitted
    # values were off by 9e-5 to 1e3, and their evidence by more than 1e-6.
    condition = np.linalg.cond(beta * phi.T @ phi + np.diag(alpha))
    bound = max(1e-6, np.finfo(float).eps * condition)
    assert np.linalg.norm(engine_fitted - fitted) <= bound * np.linalg.norm(fitted)
    gamma = 1.0 - out["alpha"] * np.diag(out["covariance"])
    assert np.all((gamma >= -1e-9) & (gamma <= 1 + 1e-9))
    # The engine's evidence omits the -(N/2) log 2 pi constant, as the oracle does.
    # Double precision bounds it too: at cond 1.4e14 (width 10, fixed noise,
    # with bias: alphas down to 1e-14) NumPy's own evaluation of the evidence
    # was 6.5e-3 off the 40-digit one, within eps * cond = 0.03.
    assert out["log_marginal_likelihood_trace"][-1] == pytest.approx(
        evidence, rel=1e-6, abs=np.finfo(float).eps * condition
    )


def exact_posterior(phi, targets, alpha, beta):
    """Fitted values phi mu and log N(t | 0, I/beta + phi A^-1 phi^T) + (N/2) log 2 pi,
    in 40-digit arithmetic, through the M x M precision H = beta phi^T phi + A
    (the determinant lemma and the Woodbury identity, exact in exact arithmetic)."""
    with mpmath.workdps(40):
        p, t = mpmath.matrix(phi.tolist()), mpmath.matrix(targets.tolist())
        precision = beta * (p.T * p) + mpmath.diag([mpmath.mpf(a) for a in alpha])
        b = p.T * t
        mean = beta * mpmath.cholesky_solve(precision, b)
        upper = mpmath.cholesky(precision)
        log_det_c = (
            -len(targets) * mpmath.log(beta)
            + 2 * sum(mpmath.log(upper[i, i]) for i in range(len(alpha)))
            - sum(mpmath.log(a) for a in alpha)
        )
        quadratic = beta * (t.T * t)[0] - beta * (b.T * mean)[0]
        fitted = np.array([float(v) for v in p * mean])
        return fitted, float(-0.5 * log_det_c - 0.5 * quadratic)


def basis_with_bias(basis, use_bias):
    return np.column_stack([basis, np.ones(len(basis))]) if use_bias else basis


def noise_free_problem(seed):
    """Noise-free smooth targets on a smooth basis: the learned noise
    precision climbs to its cap (a millionth of the targets' variance) and
    the posterior precision's condition number past 1e10."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(200, 346))
    x = np.sort(rng.uniform(-5, 5, n))
    return gaussian_basis(x[:, None], 3.0), np.sin(x)


# Before the gains were held against the exact evidence, these runs acted on
# gains of 1e6 to 1e8 that the exact evidence did not have (a re-estimate
# "gaining" 4e6 while the evidence fell), and the trace jumped by as much;
# in between, the running evidence was up to 30 off the model's.
def assert_no_evidence_beyond_a_perfect_fit(reports, n):
    """No model reaches (N/2) log beta, the evidence of a perfect fit with
    nothing to pay for it: neither a reported value nor one plus the gain of
    the next action."""
    for before, report in zip(reports, reports[1:]):
        assert report["log_marginal_likelihood"] < 0.5 * n * np.log(report["beta"])
        if report["action"] in (1, 2, 3):
            reached = before["log_marginal_likelihood"] + report["delta"]
            assert reached < 0.5 * n * np.log(before["beta"])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_trace_and_gains_are_those_of_the_model_at_every_stage(seed):
    basis, targets = noise_free_problem(seed)
    reports = []
    final = lb.LumoVex(use_bias=True).inference(basis, targets, callback=reports.append)
    trace = final["log_marginal_likelihood_trace"]
    n = len(targets)
    assert_no_evidence_beyond_a_perfect_fit(reports, n)

    working, scales = unit_columns(basis, True)
    for stop in list(range(5, final["n_iter"], 10)) + [final["n_iter"]]:
        out = lb.LumoVex(use_bias=True, iterations=stop).inference(basis, targets)
        assert out["log_marginal_likelihood_trace"][-1] == trace[stop - 1]
        index = out["relevant_idx"]
        phi, alpha = working[:, index], out["alpha"] / scales[index] ** 2
        fitted, evidence = exact_posterior(phi, targets, alpha, out["beta"])
        # The mean too, to what a double-precision solve can promise.
        engine_fitted = basis_with_bias(basis, True)[:, index] @ out["mean"]
        condition = np.linalg.cond(out["beta"] * phi.T @ phi + np.diag(alpha))
        bound = max(1e-6, np.finfo(float).eps * condition)
        assert np.linalg.norm(engine_fitted - fitted) <= bound * np.linalg.norm(fitted)
        # The drift tolerance of the running evidence, with room for the
        # beta that a noise update may store without a recomputation (it
        # moves the evidence by up to N/2 * 1e-6).
        assert trace[stop - 1] == pytest.approx(evidence, rel=1e-6, abs=n * 1e-6)


# The run on sufficient statistics (and with it the reweighted route's inner
# runs) takes the same incremental steps, so its gains are held against the
# exact evidence too, which it evaluates from the Gram matrix.
@pytest.mark.parametrize("seed", [0, 1])
def test_statistics_runs_act_on_no_gain_beyond_what_any_model_reaches(seed):
    basis, targets = noise_free_problem(seed)
    reports = []
    lb.LumoVex(use_bias=True).inference_from_statistics(
        basis.T @ basis,
        basis.T @ targets,
        targets @ targets,
        targets.sum(),
        len(targets),
        basis.sum(axis=0),
        callback=reports.append,
    )
    assert_no_evidence_beyond_a_perfect_fit(reports, len(targets))
