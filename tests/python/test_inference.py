"""Whole runs of the engine through the extension module.

Every expected value here is computed independently, in NumPy, from the
model's definitions: unit-length working columns, the initial rules, the
Gaussian posterior from the normal equations, the Laplace approximation of the
logistic model and the log evidence log N(t | 0, beta^-1 I + Phi A^-1 Phi^T).
"""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.special import expit
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import _lumovex_bindings as lb
from conftest import gaussian_basis, gaussian_log_evidence, noisy_sinc, unit_columns

EPS = np.finfo(np.float64).eps


# ----------------------------------------------------------------- oracles


def gaussian_posterior(phi, targets, alpha, beta):
    precision = beta * phi.T @ phi + np.diag(alpha)
    sigma = np.linalg.inv(precision)
    return beta * sigma @ (phi.T @ targets), sigma


def logistic_gradient(phi, labels, alpha, weights):
    """Gradient of 0.5 sum alpha w^2 - sum (t a - log(1 + e^a)), a = phi w."""
    return alpha * weights + phi.T @ (expit(phi @ weights) - labels)


def logistic_hessian(phi, alpha, weights):
    y = expit(phi @ weights)
    return phi.T @ ((y * (1 - y))[:, None] * phi) + np.diag(alpha)


def laplace_log_evidence(phi, labels, alpha, weights):
    """Laplace approximation of the evidence of the logistic model at `weights`."""
    a = phi @ weights
    return (
        np.sum(labels * a - np.logaddexp(0.0, a))
        - 0.5 * np.sum(alpha * weights**2)
        + 0.5 * np.sum(np.log(alpha))
        - 0.5 * np.linalg.slogdet(logistic_hessian(phi, alpha, weights))[1]
    )


def newton_mode(phi, labels, alpha, start):
    """Posterior mode of one logistic weight by Newton's method (the objective
    is strictly convex in one variable), to machine precision."""
    x = start
    for _ in range(100):
        gradient = alpha * x + phi @ (expit(phi * x) - labels)
        y = expit(phi * x)
        step = gradient / (alpha + np.sum(y * (1 - y) * phi**2))
        x -= step
        if abs(step) <= 1e-14 * max(1.0, abs(x)):
            return x
    raise AssertionError("Newton did not converge")


def initial_model(basis, targets, likelihood, use_bias, noise_std=None):
    """The one-function model every run starts from, in normalised units."""
    phi_all, scales = unit_columns(basis, use_bias)
    bernoulli = likelihood == lb.Bernoulli
    working = 2 * targets - 1 if bernoulli else targets
    j = phi_all.shape[1] - 1 if use_bias else int(np.argmax(np.abs(phi_all.T @ working)))
    phi = phi_all[:, j]
    model = {"index": j, "phi": phi, "scale": scales[j]}
    if bernoulli:
        p = (0.9 * working + 1) * 0.5
        start = phi @ np.log(p / (1 - p))  # least squares on a single unit column
        if use_bias:
            alpha = EPS
        else:
            alpha = float(np.clip(1 / (start if start != 0 else 1.0) ** 2, 1e-3, 1e3))
        model.update(alpha=alpha, beta=np.nan, mu=newton_mode(phi, targets, alpha, start))
    else:
        if noise_std is None:
            beta = 1 / (0.1 * np.std(targets, ddof=1)) ** 2
        else:
            beta = 1 / noise_std**2
        if use_bias:
            alpha = EPS
        else:
            p, q = beta * phi @ phi, beta * phi @ targets
            alpha = p**2 / (q**2 - p)
        sigma = 1 / (beta * phi @ phi + alpha)
        model.update(alpha=alpha, beta=beta, sigma=sigma, mu=beta * sigma * (phi @ targets))
    return model


def assert_close(actual, expected, tolerance):
    """Norm-wise relative comparison: small off-diagonal entries of a
    covariance are held to the accuracy of the matrix as a whole."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    error = np.linalg.norm(actual - expected) / np.linalg.norm(expected)
    assert error <= tolerance, f"relative error {error:.3g} > {tolerance:g}"


# -------------------------------------------------------------------- data


def diabetes():
    # Raw units (years, mm Hg, ...): column lengths differ by orders of
    # magnitude, so the mapping back to the caller's scale is exercised.
    basis, targets = load_diabetes(return_X_y=True, scaled=False)
    return basis, targets


def breast_cancer_raw():
    basis, labels = load_breast_cancer(return_X_y=True)
    return basis, labels.astype(np.float64)


def sinc_problem():
    """sin(x) / x at 100 points of [-10, 10]: the kernel basis, the noisy and
    the clean targets."""
    X, noisy = noisy_sinc(100, seed=0, grid=True)
    return gaussian_basis(X), noisy, np.sinc(X.ravel() / np.pi)


def rbf(a, b, gamma):
    return np.exp(-gamma * ((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=-1))


def breast_cancer_rbf():
    features, labels = load_breast_cancer(return_X_y=True)
    train_x, test_x, train_y, test_y = train_test_split(
        features, labels.astype(np.float64), train_size=400, random_state=0
    )
    scaler = StandardScaler().fit(train_x)
    train_x, test_x = scaler.transform(train_x), scaler.transform(test_x)
    gamma = 1.0 / features.shape[1]
    return (rbf(train_x, train_x, gamma), train_y, rbf(test_x, train_x, gamma), test_y)


# ------------------------------------------------------- the initial model


@pytest.mark.parametrize(
    "load, likelihood", [(diabetes, lb.Gaussian), (breast_cancer_raw, lb.Bernoulli)]
)
@pytest.mark.parametrize("use_bias", [False, True])
def test_initial_model_matches_independent_computation(load, likelihood, use_bias):
    basis, targets = load()
    out = lb.LumoVex(likelihood=likelihood, iterations=0, use_bias=use_bias).inference(
        basis, targets
    )
    model = initial_model(basis, targets, likelihood, use_bias)
    scale = model["scale"]

    assert out["relevant_idx"].tolist() == [model["index"]]
    if use_bias:
        assert model["index"] == basis.shape[1]
    assert (out["n_iter"], out["status"]) == (0, 1)
    assert out["log_marginal_likelihood_trace"].size == 0
    np.testing.assert_allclose(out["alpha"], [model["alpha"] * scale**2], rtol=1e-10)

    if likelihood == lb.Gaussian:
        np.testing.assert_allclose(out["beta"], model["beta"], rtol=1e-10)
        np.testing.assert_allclose(out["mean"], [model["mu"] / scale], rtol=1e-10)
        np.testing.assert_allclose(out["covariance"], [[model["sigma"] / scale**2]], rtol=1e-10)
        return

    assert np.isnan(out["beta"])
    phi, alpha = model["phi"], model["alpha"]
    engine_mode = out["mean"][0] * scale
    y = expit(phi * model["mu"])
    curvature = alpha + np.sum(y * (1 - y) * phi**2)
    # L-BFGS stops once |gradient| < 1e-6; on this strictly convex 1-D
    # objective that point lies within |gradient| / curvature of the mode
    # (doubled for the change of curvature between the two points).
    assert abs(engine_mode - model["mu"]) <= 2e-6 / curvature
    # Given the engine's own mode, the covariance is 1 / H with no optimiser
    # tolerance involved.
    y = expit(phi * engine_mode)
    hessian = alpha + np.sum(y * (1 - y) * phi**2)
    np.testing.assert_allclose(out["covariance"], [[1 / hessian / scale**2]], rtol=1e-10)


@pytest.mark.parametrize(
    "columns, use_bias",
    [
        ([2], False),  # body mass index alone
        ([], True),  # the bias alone
    ],
)
def test_initial_log_evidence_matches_dense_evidence(columns, use_bias):
    # The initial log_ml is reported only through the trace. With a fixed
    # noise level and a single candidate, the first iteration can only stop
    # (no addition exists and re-estimating the one alpha changes nothing), so
    # its trace entry is the log evidence of the initial model.
    basis, targets = diabetes()
    basis = basis[:, columns]
    out = lb.LumoVex(iterations=1, use_bias=use_bias, fixed_noise=True, noise_std=60.0).inference(
        basis, targets
    )
    model = initial_model(basis, targets, lb.Gaussian, use_bias, noise_std=60.0)

    assert (out["n_iter"], out["status"]) == (1, 0)
    np.testing.assert_allclose(out["mean"], [model["mu"] / model["scale"]], rtol=1e-10)
    expected = gaussian_log_evidence(
        model["phi"][:, None], targets, np.array([model["alpha"]]), model["beta"]
    )
    np.testing.assert_allclose(out["log_marginal_likelihood_trace"], [expected], rtol=1e-10)


# ----------------------------------------------------------- full runs


@pytest.mark.parametrize(
    "settings, posterior_tolerance, evidence_tolerance",
    [
        # Learned noise: the last re-estimate of beta is stored even when it moved
        # by less than 1e-6 in log scale, without recomputing the statistics, so
        # mean and covariance belong to a beta within a factor of about e^(1e-6)
        # of the returned one (the covariance scales like 1/beta). The evidence is
        # stationary in beta there, so its error is second order; 1e-6 still
        # leaves room for the running sum of predicted gains.
        ({}, 5e-6, 1e-6),
        # Fixed noise: beta never moves, the incremental updates must reproduce
        # the dense posterior to rounding, and log_ml is a running sum of about
        # 150 predicted gains with no resynchronisation.
        ({"noise_std": 0.1, "fixed_noise": True}, 1e-8, 1e-8),
    ],
)
def test_sinc_regression_is_sparse_and_matches_dense_posterior(
    settings, posterior_tolerance, evidence_tolerance
):
    basis, noisy, clean = sinc_problem()
    out = lb.LumoVex(use_bias=True, **settings).inference(basis, noisy)
    idx = out["relevant_idx"]

    assert out["status"] == 0
    assert out["log_marginal_likelihood_trace"].size == out["n_iter"]
    assert idx[-1] == basis.shape[1]  # the bias never leaves
    assert 2 <= idx.size <= 12
    prediction = np.column_stack([basis, np.ones(len(basis))])[:, idx] @ out["mean"]
    # About 0.03 is reached; the noise itself has standard deviation 0.1.
    assert np.sqrt(np.mean((prediction - clean) ** 2)) < 0.06

    # Dense posterior of the returned selection in the engine's unit-length
    # units, where the prior precision is the returned alpha over scale^2.
    phi_all, scales = unit_columns(basis, use_bias=True)
    phi, scale = phi_all[:, idx], scales[idx]
    alpha = out["alpha"] / scale**2
    mu, sigma = gaussian_posterior(phi, noisy, alpha, out["beta"])
    assert_close(out["mean"], mu / scale, posterior_tolerance)
    assert_close(out["covariance"], sigma / np.outer(scale, scale), posterior_tolerance)
    assert_close(
        out["log_marginal_likelihood_trace"][-1],
        gaussian_log_evidence(phi, noisy, alpha, out["beta"]),
        evidence_tolerance,
    )


def test_breast_cancer_classification_is_sparse_and_a_laplace_posterior():
    train_basis, train_y, test_basis, test_y = breast_cancer_rbf()
    out = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True).inference(train_basis, train_y)
    idx = out["relevant_idx"]

    assert out["status"] == 0
    assert np.isnan(out["beta"])
    assert idx[-1] == train_basis.shape[1]
    assert 2 <= idx.size <= 25  # about ten are kept
    test_design = np.column_stack([test_basis, np.ones(len(test_basis))])[:, idx]
    # About 3% of the 169 held-out points are misclassified.
    assert np.mean((test_design @ out["mean"] > 0) != test_y) < 0.08

    phi_all, scales = unit_columns(train_basis, use_bias=True)
    phi, scale = phi_all[:, idx], scales[idx]
    alpha, mode = out["alpha"] / scale**2, out["mean"] * scale
    # The mean is where L-BFGS stopped: its gradient-norm test is 1e-6, and the
    # recomputation here adds only rounding of order 1e-13.
    assert np.linalg.norm(logistic_gradient(phi, train_y, alpha, mode)) < 1e-6
    # Covariance and evidence are exact functions of that point.
    sigma = np.linalg.inv(logistic_hessian(phi, alpha, mode))
    assert_close(out["covariance"], sigma / np.outer(scale, scale), 1e-8)
    assert_close(
        out["log_marginal_likelihood_trace"][-1],
        laplace_log_evidence(phi, train_y, alpha, mode),
        1e-10,
    )


def test_results_follow_the_scale_of_the_callers_columns():
    basis, noisy, _ = sinc_problem()
    rng = np.random.default_rng(7)
    factors = np.exp(rng.uniform(-7, 7, basis.shape[1])) * rng.choice([-1, 1], basis.shape[1])
    plain = lb.LumoVex(use_bias=True).inference(basis, noisy)
    scaled = lb.LumoVex(use_bias=True).inference(basis * factors, noisy)

    idx = plain["relevant_idx"]
    np.testing.assert_array_equal(scaled["relevant_idx"], idx)
    assert (scaled["n_iter"], scaled["status"]) == (plain["n_iter"], plain["status"])
    c = np.append(factors, 1.0)[idx]  # the bias column is not scaled
    # The unit-length columns of the two runs agree only to the last bit, and
    # some 80 incremental updates amplify that; 1e-8 is far below any change
    # of decision.
    assert_close(scaled["mean"] * c, plain["mean"], 1e-8)
    # A weight c times smaller has a prior precision c^2 times larger.
    assert_close(scaled["alpha"] / c**2, plain["alpha"], 1e-8)
    assert_close(scaled["covariance"] * np.outer(c, c), plain["covariance"], 1e-8)
    assert_close(scaled["beta"], plain["beta"], 1e-8)
    assert_close(
        scaled["log_marginal_likelihood_trace"], plain["log_marginal_likelihood_trace"], 1e-8
    )


# ---------------------------------------------------------- verbose output

ITERATION_LINE = {
    lb.Gaussian: re.compile(
        r"Iter +(\d+): M= *(\d+), L=(-?\d+\.\d{6}), "
        r"gamma=\d+\.\d{2}, s=\d+\.\d{3}, act=\d on \d+ \(\S+\)$"
    ),
    lb.Bernoulli: re.compile(
        r"Iter +(\d+): M= *(\d+), L=(-?\d+\.\d{6}), "
        r"gamma=\d+\.\d{2}, act=\d on \d+ \(\S+\)$"
    ),
}
SUMMARY_LINE = re.compile(r"Action summary: Added (\d+), Deleted (\d+), Re-estimated (\d+)$")
UPDATES_LINE = re.compile(r"Total of (\d+) log likelihood updates$")


def check_run_output(lines, out, likelihood, n_rows, first_index, last_line):
    """The driver's lines, in order: the two initial lines, the iteration lines
    of iterations 0, 10, 20, ... (with noise-update lines in between), the
    stop or limit line, the action summary and the update count."""
    assert lines[:2] == [
        f"Initial basis function(s): {first_index} ",
        "Initial alpha(s): 0.000000 ",
    ]
    position = 2
    trace = out["log_marginal_likelihood_trace"]
    printed = []
    while (
        ITERATION_LINE[likelihood].match(lines[position])
        or lines[position] == "Noise update (termination deferred)"
    ):
        match = ITERATION_LINE[likelihood].match(lines[position])
        if match:
            iteration = int(match.group(1))
            printed.append(iteration)
            assert match.group(3) == f"{trace[iteration] / n_rows:.6f}"
        position += 1
    assert printed == list(range(0, out["n_iter"], 10))
    assert lines[position].startswith(last_line)
    summary = SUMMARY_LINE.match(lines[position + 1])
    added, deleted, reestimated = map(int, summary.groups())
    assert 1 + added - deleted == out["relevant_idx"].size
    tail = lines[position + 2 :]
    if tail[0].startswith("Alignment deferrals: "):
        tail = tail[1:]
    assert len(tail) == 1
    assert int(UPDATES_LINE.match(tail[0]).group(1)) >= added + deleted + reestimated


def test_verbose_gaussian_run_prints_its_lines_in_order(capfd):
    basis, noisy, _ = sinc_problem()
    out = lb.LumoVex(use_bias=True, verbose=True).inference(basis, noisy)
    lines = capfd.readouterr().out.splitlines()
    check_run_output(
        lines,
        out,
        lb.Gaussian,
        len(noisy),
        basis.shape[1],
        f"Stopping at iteration {out['n_iter'] - 1} (max delta log marginal = ",
    )


def test_verbose_bernoulli_run_at_its_limit_prints_its_lines_in_order(capfd):
    train_basis, train_y, _, _ = breast_cancer_rbf()
    out = lb.LumoVex(likelihood=lb.Bernoulli, iterations=12, use_bias=True, verbose=True).inference(
        train_basis, train_y
    )
    lines = capfd.readouterr().out.splitlines()
    assert (out["n_iter"], out["status"]) == (12, 1)
    check_run_output(
        lines,
        out,
        lb.Bernoulli,
        len(train_y),
        train_basis.shape[1],
        "Reached maximum iterations (12)",
    )


@pytest.mark.parametrize(
    "settings, error, expected_lines",
    [
        # The noise settings are checked before anything is printed.
        ({"noise_std": -1.0}, ValueError, []),
        # The chosen column is reported before its alpha is found unusable.
        ({"noise_std": 1e3}, RuntimeError, ["Initial basis function(s): {best} "]),
    ],
)
def test_verbose_output_is_flushed_when_inference_raises(capfd, settings, error, expected_lines):
    basis, targets = diabetes()
    best = int(np.argmax(np.abs(unit_columns(basis, False)[0].T @ targets)))
    with pytest.raises(error):
        lb.LumoVex(verbose=True, **settings).inference(basis, targets / 100)
    assert capfd.readouterr().out.splitlines() == [
        line.format(best=best) for line in expected_lines
    ]


def test_verbose_lines_are_flushed_before_inference_returns_or_raises():
    # C's stdout is fully buffered on a pipe unless Python runs unbuffered
    # (which also unbuffers C's stdio), so the child runs buffered and writes
    # its markers straight to the file descriptor: lines the engine left in
    # the buffer would only appear at exit, after the markers.
    child = textwrap.dedent("""
        import os
        import numpy as np
        import _lumovex_bindings as lb
        x = np.linspace(-10, 10, 100)
        basis = np.exp(-(x[:, None] - x[None, :])**2 / 9)
        targets = np.sinc(x / np.pi)
        lb.LumoVex(iterations=2, use_bias=True, verbose=True).inference(basis, targets)
        os.write(1, b"returned\\n")
        try:
            lb.LumoVex(noise_std=1e3, verbose=True).inference(basis, targets)
        except RuntimeError:
            os.write(1, b"raised\\n")
    """)
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    result = subprocess.run(
        [sys.executable, "-c", child],
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    lines = result.stdout.splitlines()
    assert lines[0] == "Initial basis function(s): 100 "
    assert UPDATES_LINE.match(lines[lines.index("returned") - 1])
    after_return = lines[lines.index("returned") + 1 :]
    assert len(after_return) == 2 and after_return[1] == "raised"
    assert after_return[0].startswith("Initial basis function(s): ")


# ------------------------------------------------------------ early stop


def stall_iteration(trace, tolerance, window):
    """The first iteration at whose start the evidence had risen, over the
    window iterations before, by at most tolerance times its gain since the
    first iteration; None if the run never stalls."""
    for i in range(window + 1, trace.size):
        if trace[i - 1] - trace[i - 1 - window] <= tolerance * (trace[i - 1] - trace[0]):
            return i
    return None


@pytest.mark.parametrize(
    "likelihood, settings",
    [
        (lb.Bernoulli, {}),
        (lb.Gaussian, {"fixed_noise": True, "noise_std": 0.1}),
        (lb.Gaussian, {}),  # a noise re-estimate may defer the stop
    ],
)
@pytest.mark.parametrize("tolerance, window", [(0.05, 5), (0.01, 10), (0.001, 10)])
def test_tolerance_ends_the_run_where_the_evidence_stalls(likelihood, settings, tolerance, window):
    if likelihood == lb.Bernoulli:
        basis, targets = breast_cancer_rbf()[:2]
    else:
        basis, targets = sinc_problem()[:2]
    full = lb.LumoVex(likelihood, use_bias=True, **settings).inference(basis, targets)
    trace = full["log_marginal_likelihood_trace"]
    stall = stall_iteration(trace, tolerance, window)
    assert stall is not None and full["status"] == 0

    out = lb.LumoVex(
        likelihood, use_bias=True, tolerance=tolerance, tolerance_window=window, **settings
    ).inference(basis, targets)
    assert out["status"] == 2
    # Up to the stall the run is the full one; the stalled iteration performs
    # nothing, unless a recomputation defers the stop as it defers the
    # termination test.
    np.testing.assert_array_equal(out["log_marginal_likelihood_trace"][:stall], trace[:stall])
    if settings:
        assert out["n_iter"] == stall + 1
        assert out["log_marginal_likelihood_trace"][stall] == trace[stall - 1]
    else:
        assert stall + 1 <= out["n_iter"] <= stall + 5
