"""What the Python tests share: the binding's result keys, the comparison of
two outcomes of a call, the noisy sinc problem, the dense references that
more than one test file checks the engine against, an engine that records
its row-source runs, the warm start that continues a run, and the check that
a Bernoulli run ended at a fixed point."""

import math

import numpy as np

import _lumovex_bindings as lb

# The keys of the dictionary LumoVex.inference returns, in its order.
RESULT_KEYS = [
    "mean",
    "covariance",
    "relevant_idx",
    "alpha",
    "beta",
    "n_iter",
    "status",
    "log_marginal_likelihood_trace",
]


def outcome(call, *args):
    """call(*args), or the exception it raised."""
    try:
        return call(*args)
    except Exception as error:  # the error is the outcome
        return error


def assert_same_result(actual, expected, what=""):
    """Two result dictionaries equal bit for bit.

    The engine is deterministic, so identical inputs (whatever their memory
    layout or dtype before the binding's cast, whichever thread runs them)
    leave nothing that may differ. what, if given, says why they should agree.
    """
    assert list(actual) == list(expected) == RESULT_KEYS, what
    for key in RESULT_KEYS:
        a, b = actual[key], expected[key]
        message = f"{key}: {what}" if what else key
        if isinstance(b, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape, message
            assert np.array_equal(a, b, equal_nan=b.dtype.kind == "f"), message
        else:
            assert a == b or (math.isnan(a) and math.isnan(b)), message


def assert_same_outcome(actual, expected, what=""):
    """Two outcomes (see outcome) equal: the same error and message, or the same result."""
    if isinstance(actual, Exception) or isinstance(expected, Exception):
        assert (type(actual), str(actual)) == (type(expected), str(expected)), what
    else:
        assert_same_result(actual, expected, what)


def noisy_sinc(n, seed, *, grid=False, span=10.0, zero_spacing=np.pi, noise_std=0.1):
    """Inputs X of shape (n, 1) and noisy targets y of sin(t) / t, t = pi x / zero_spacing.

    The inputs cover [-span, span], drawn uniformly or, with grid, evenly
    spaced; with the default zero_spacing y is sin(x) / x. The noise is
    Gaussian with standard deviation noise_std, drawn after the inputs from
    the generator seeded with seed.
    """
    rng = np.random.default_rng(seed)
    x = np.linspace(-span, span, n) if grid else rng.uniform(-span, span, n)
    return x[:, None], np.sinc(x / zero_spacing) + noise_std * rng.standard_normal(n)


def gaussian_basis(X, width=9.0):
    """One candidate column per row of X: exp(-|x - x_j|^2 / width)."""
    squared = ((X[:, None, :] - X[None, :, :]) ** 2).sum(axis=-1)
    return np.exp(-squared / width)


def unit_columns(basis, use_bias):
    """The engine's working basis: the caller's columns (and a column of ones
    when use_bias), each divided by its Euclidean length."""
    columns = np.column_stack([basis, np.ones(len(basis))]) if use_bias else basis
    scales = np.linalg.norm(columns, axis=0)
    scales[scales == 0] = 1.0
    return columns / scales, scales


def gaussian_log_evidence(phi, targets, alpha, beta):
    """log N(t | 0, C) + (N/2) log 2 pi with C = I/beta + phi A^-1 phi^T.

    C itself is hopeless to factorise once the bias is in the model (its alpha
    is about 1e-16, so C has an eigenvalue near 1e16), so it is evaluated with
    the determinant lemma and the Woodbury identity on the M x M matrix
    H = beta phi^T phi + A:
      log det C   = -N log beta + log det H - sum log alpha
      t^T C^-1 t  = beta t^T t - beta^2 b^T H^-1 b,  b = phi^T t.
    """
    n = len(targets)
    precision = beta * phi.T @ phi + np.diag(alpha)
    b = phi.T @ targets
    log_det_c = -n * np.log(beta) + np.linalg.slogdet(precision)[1] - np.sum(np.log(alpha))
    quadratic = beta * targets @ targets - beta**2 * b @ np.linalg.solve(precision, b)
    return -0.5 * log_det_c - 0.5 * quadratic


class RecordingEngine:
    """An engine whose inference_reweighted_rows runs are recorded as (rows, result).

    real is the binding's unbound method, runs the list the runs go to.
    """

    def __init__(self, real, runs, engine):
        self._real, self._runs, self._engine = real, runs, engine

    def inference_reweighted_rows(self, rows, *args, **kwargs):
        out = self._real(self._engine, rows, *args, **kwargs)
        self._runs.append((rows, out))
        return out


def carried_start(end):
    """The warm start of a reweighted run that continues from end: its
    selection, precisions, mode and next inner budget."""
    return {
        "start_idx": end["relevant_idx"],
        "start_alpha": end["alpha"],
        "start_mean": end["mean"],
        "start_budget": end["next_budget"],
    }


def assert_fixed_point(rows, end):
    """A Bernoulli run on rows started at end (selection, precisions, mode and
    budget) changes nothing: end is a fixed point of the problem on rows."""
    again = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True).inference_reweighted_rows(
        rows, rows.shape[1], **carried_start(end)
    )
    assert (again["status"], again["n_iter"]) == (0, 1)
    np.testing.assert_array_equal(again["relevant_idx"], end["relevant_idx"])
