"""Running the engine for an estimator and laying out what it returns.

The estimators hand the engine a candidate matrix without all-zero columns
(or its sufficient statistics, weighted when the rows are) and standardised
targets. Each run comes back as an EngineRun, its
bias split off, which the estimators map back to the caller's units and lay
out on the support of the fit.
"""

import time
from typing import NamedTuple, Optional

import numpy as np

from _lumovex_bindings import Likelihood, LumoVex

from .._kernels import kernel_entry
from .._numerics import power_of_two_unit
from .._row_passes import WHOLE_GRAM, DaskRows, KernelRows


class Statistics(NamedTuple):
    """Sufficient statistics of a candidate matrix B and targets t, in the
    engine's argument names."""

    gram: np.ndarray  # B^T B
    basis_targets: np.ndarray  # B^T t
    targets_sum_squares: float
    targets_sum: float
    n_samples: int
    basis_sums: np.ndarray  # B^T 1
    # B here is the candidate matrix minus this value in each column (None: 0).
    column_shift: Optional[np.ndarray] = None

    @property
    def shape(self):
        """The shape of B."""
        return self.n_samples, self.gram.shape[0]


class EngineRun(NamedTuple):
    """One run of the engine with the bias split off, on the scale it was given.

    support indexes the columns of the basis the run was given until an
    estimator maps it to its candidates; sigma covers the weights of support
    and then the bias.
    """

    support: np.ndarray
    coef: np.ndarray
    intercept: float  # 0.0 without a bias
    alpha: np.ndarray
    sigma: np.ndarray
    n_iter: int
    converged: bool
    trace: np.ndarray  # log marginal likelihood after each iteration
    beta: float  # the noise precision; NaN for a classifier
    seconds: float = 0.0
    # Which rule ended the run: "converged" (the engine's termination test),
    # "tol" (the evidence stalled), "max_iter", or "noise collapse" (ended by
    # the regressor once the learned noise collapsed).
    stopped_by: str = "converged"
    # The noise stayed where the regressor held it (see its learned scales).
    noise_held: bool = False


class Routes(NamedTuple):
    """The sizes at which a fit changes route. An estimator reads its own
    (``_routes``, these by default); a test gives one estimator others to
    reach a route on a small problem."""

    # The regressor fits from sufficient statistics once there are this many
    # times more samples than candidates. Forming B^T B costs N K^2 / 2
    # multiply-adds and its square root about 10 K^3, once; the engine then
    # works on K + 2 rows instead of N. benchmarks/bench_statistics.py, 1000
    # iterations: at K = 1000 the paths are even at N = 2K and the statistics
    # are 1.4x faster at N = 4K and 4.5x at N = 16K. Above the ratio no N x K
    # matrix is held at all.
    statistics_min_ratio: float = 4
    # A fit with centres computes kernel values on demand instead of storing
    # the candidate matrix once it has more entries than this (512 MB): every
    # pass then costs a kernel evaluation, but memory stays a few K x K
    # matrices and one block of rows.
    on_demand_min_entries: int = 2**26
    # In memory, a fit with centres on at least this many rows computes its
    # kernel rows for each pass; such a fit, and a classifier's fit on Dask
    # chunks of as many rows, first runs on every subsample_step-th row and
    # continues from that run's end on all of them (see run_rows): at 100,000
    # rows x 500 centres it cost 0.65x the CPU time of the direct run, at
    # 50,000 0.94x (see benchmarks/README.md).
    subsample_min_rows: int = 100_000
    subsample_step: int = 16
    # The outer-step budget of a reweighted run; max_iter bounds the actions
    # of each step's inner run.
    outer_steps: int = 100
    # centers=None for the regressor: every training row as a centre up to
    # all_rows_centres rows, drawn_centres rows drawn uniformly beyond. With
    # learned widths, friedman1 (noise 1) scores the same test R^2 from 300 to
    # 1000 drawn centres and with every row (0.957-0.958 at 2000 and 4000 rows,
    # 0.958-0.960 at 20,000 and 100,000), and k-means++ seeding or k-means
    # centres no better than a uniform draw for their extra cost
    # (benchmarks/default_sizes.py). Every row costs an N x N basis: 2000 rows
    # is 32 MB; 500 centres keep 100,000 rows at about 2 s.
    all_rows_centres: int = 2000
    drawn_centres: int = 500

    def centres_by_size(self, n_rows):
        """The centers setting None stands for at n_rows rows: None (every row) or a count."""
        return None if n_rows <= self.all_rows_centres else self.drawn_centres


ROUTES = Routes()


def run_engine(
    likelihood,
    settings,
    basis,
    targets,
    progress=None,
    start=None,
    solver=None,
    weights=None,
    routes=ROUTES,
):
    # Module level so joblib can ship it, with its plain arguments, to worker
    # processes; the engine object itself is built where it runs. start is
    # (columns, alpha) of a warm start on Statistics; solver "reweighted" runs
    # a Bernoulli fit by the reweighted route, with row weights if given.
    engine = LumoVex(likelihood=likelihood, **settings)
    began = time.perf_counter()
    if progress is not None:
        progress.begin()
    # The engine itself runs small bases and the reweighted route on one BLAS
    # thread.
    if isinstance(basis, Statistics):
        warm = {} if start is None else {"start_idx": start[0], "start_alpha": start[1]}
        statistics = basis._asdict()
        if statistics.pop("column_shift") is not None:
            # Shifted sums carry the columns' means only after centre_columns.
            raise ValueError("statistics of shifted columns reach the engine only centred")
        out = engine.inference_from_statistics(**statistics, callback=progress, **warm)
    elif solver == "reweighted":
        out = engine.inference_reweighted(
            basis,
            targets,
            outer_iterations=routes.outer_steps,
            callback=progress,
            weights=weights,
        )
    else:
        out = engine.inference(basis=basis, targets=targets, callback=progress)
    return _split_result(out, basis.shape[1], time.perf_counter() - began)


def run_rows(settings, rows, progress=None, likelihood=Likelihood.Bernoulli, routes=ROUTES):
    """One reweighted run on a row source, as run_engine returns a run.

    On at least routes.subsample_min_rows rows, in memory or in Dask chunks,
    the run has two stages: a run on every routes.subsample_step-th row (the
    same rows either way), then the run on all rows warm-started
    from its end (its selection, precisions, mode and inner budget), whose
    trace and outer steps are those reported. The full stage ends by the
    same rules on the same problem, so its end is a fixed point of the full
    problem; it may be another one than a run from the one-function start
    reaches (see the estimators guide). A callback that ends the first stage
    ends the fit with that stage's results.
    """
    engine = LumoVex(likelihood=likelihood, **settings)
    n_features = rows.shape[1]
    began = time.perf_counter()
    if progress is not None:
        progress.begin()
    start = {}
    if isinstance(rows, (KernelRows, DaskRows)) and rows.shape[0] >= routes.subsample_min_rows:
        first = engine.inference_reweighted_rows(
            rows.every(routes.subsample_step),
            n_features,
            outer_iterations=routes.outer_steps,
            callback=progress,
            whole_gram=WHOLE_GRAM,
        )
        if first["status"] == 3:  # the callback asked the fit to end
            return _split_result(first, n_features, time.perf_counter() - began)
        # The tolerance's yardstick counts the first stage's gain since its
        # first step, scaled to all rows (the evidence grows with them): the
        # gain a run from scratch makes in its first steps. Without it, a
        # start that good leaves a yardstick too small to ever stall under.
        trace = first["log_marginal_likelihood_trace"]
        start = {
            "start_idx": first["relevant_idx"],
            "start_alpha": first["alpha"],
            "start_mean": first["mean"],
            "start_budget": first["next_budget"],
            "start_gain": routes.subsample_step * (trace[-1] - trace[0]),
        }
    out = engine.inference_reweighted_rows(
        rows,
        n_features,
        outer_iterations=routes.outer_steps,
        callback=progress,
        whole_gram=WHOLE_GRAM,
        **start,
    )
    return _split_result(out, n_features, time.perf_counter() - began)


# The engine's status codes.
_STOPPED_BY = {0: "converged", 1: "max_iter", 2: "tol", 3: "callback"}


def _split_result(out, n_columns, seconds):
    """Separate the kernel/feature columns from the bias column of one run."""
    index = out["relevant_idx"]
    # The engine reports ascending column indices and the bias is column
    # n_columns, so it comes last: sigma reads [coef..., intercept].
    is_column = index < n_columns
    bias = out["mean"][~is_column]
    return EngineRun(
        support=index[is_column],
        coef=out["mean"][is_column],
        intercept=float(bias[0]) if bias.size else 0.0,
        alpha=out["alpha"][is_column],
        sigma=np.ascontiguousarray(out["covariance"]),
        n_iter=int(out["n_iter"]),
        converged=int(out["status"]) != 1,
        trace=out["log_marginal_likelihood_trace"],
        beta=float(out["beta"]),
        seconds=seconds,
        stopped_by=_STOPPED_BY[int(out["status"])],
    )


def offered_columns(basis, distinct=None):
    """The candidate columns offered to the engine, and their indices.

    A zero column can never explain anything; the engine scores it 0/0 and
    would start from it without a bias when every inner product is zero,
    which leaves a NaN posterior. distinct, when given, holds the first of
    each set of repeated candidates (a training point that occurs more than
    once): a repeat is the same function, which the engine would refuse as
    aligned, but its turn would still change the course of a run, so that
    repeated rows would not give the model of integer weights. Leaving either
    out changes nothing else.
    """
    keep = np.flatnonzero(np.any(basis != 0, axis=0))
    if distinct is not None:
        keep = np.intersect1d(keep, distinct, assume_unique=True)
    if keep.size == basis.shape[1]:
        return basis, keep
    return np.asfortranarray(basis[:, keep]), keep


# A centred column shorter than this fraction of its length is the rounding
# error of a constant column, which unit length would blow up into noise.
_CONSTANT_COLUMN = 1e-6


def centre_columns(basis, bias_scale=1.0):
    """The basis with every column minus its (weighted) mean, for a model with a bias.

    Returns the centred basis (a matrix is centred in place), the means of
    its columns and the indices of the columns kept: a column that was
    constant is left out.

    With the bias's flat prior, w (b - m) + b0 is w b + (b0 - m w): the
    centred columns give the same functions with the same evidence for every
    selection. What changes is the engine's alignment test, which compares
    unit-length columns: the columns of a smooth kernel share a large
    constant part, so most of them are more than 0.999 aligned with the
    first one selected and would be deferred for as long as it stays in.
    Statistics carrying the bias column times c (see the regressor's
    weighted statistics) have column means c * basis_sums / n_samples.

    From statistics the centred Gram matrix is G - s s^T / n, and for columns
    that are mostly their constant part both terms are nearly equal: summed
    over the columns themselves, 400 rows of smooth columns whose centred
    lengths were 1e-3 of their lengths kept 13 digits, and the rounding of
    the route (in memory or by chunks) then decided near-ties of the
    selection. Statistics of the columns minus a shift near their means
    (column_shift) leave the subtraction little to cancel; centring does
    not depend on the shift, and the means are the shift plus the shifted
    columns' means.
    """
    if isinstance(basis, Statistics):
        sums, n = basis.basis_sums, basis.n_samples
        lengths = np.diag(basis.gram)
        means = bias_scale * sums / n
        if basis.column_shift is not None:
            # The squared lengths of the columns themselves, for the test
            # of a constant column: |b|^2 = |b - h|^2 + 2 h (b - h)^T 1 + h^2 n',
            # with n' = n / c^2 the count of the sums (the weights' sum).
            shift = basis.column_shift
            lengths = lengths + shift * (2 * sums / bias_scale + shift * n / bias_scale**2)
            means = shift + means
        gram = basis.gram - np.outer(sums, sums) / n  # O(K^2)
        keep = np.flatnonzero(np.diag(gram) > _CONSTANT_COLUMN**2 * lengths)
        centred = basis._replace(
            gram=gram[np.ix_(keep, keep)],
            basis_targets=(basis.basis_targets - sums * (basis.targets_sum / n))[keep],
            basis_sums=np.zeros(keep.size),
            column_shift=None,
        )
        return centred, means[keep], keep
    means = basis.mean(axis=0)
    lengths = np.einsum("ij,ij->j", basis, basis)
    basis -= means  # O(N * K)
    keep = np.flatnonzero(np.einsum("ij,ij->j", basis, basis) > _CONSTANT_COLUMN**2 * lengths)
    if keep.size < basis.shape[1]:
        basis = np.asfortranarray(basis[:, keep])
    return basis, means[keep], keep


def kept_statistics(basis, targets, columns):
    """The Statistics of the given columns of a basis (a matrix with its targets, or Statistics)."""
    if isinstance(basis, Statistics):
        return basis._replace(
            gram=basis.gram[np.ix_(columns, columns)],
            basis_targets=basis.basis_targets[columns],
            basis_sums=basis.basis_sums[columns],
        )
    kept = basis[:, columns]
    return Statistics(
        kept.T @ kept,  # O(N * M^2)
        kept.T @ targets,
        float(targets @ targets),
        float(targets.sum()),
        basis.shape[0],
        kept.sum(axis=0),
    )


def uncentred(run, means):
    """A run on centred columns as the run on the columns themselves.

    The weights stay; the bias takes b0 - m w, so the covariance of
    (w, bias) is T sigma T^T with T the identity whose last row is (-m, 1).
    """
    m = means[run.support]
    sigma = run.sigma.copy()
    sigma[-1] -= m @ sigma[:-1]
    sigma[:, -1] -= sigma[:, :-1] @ m
    return run._replace(intercept=run.intercept - m @ run.coef, sigma=sigma)


def target_scaling(y, use_bias, weights=None):
    """(offset, scale, standardised targets) with y = offset + scale * targets.

    The offset is the (weighted) mean of y with a bias (a model without one
    cannot absorb it) and 0 otherwise; the scale is the (weighted) root mean
    square of y - offset, so integer weights give the values of repeated
    rows. Targets that the bias (or, without one, the zero function)
    fits exactly give scale 0 and no standardised targets.
    """
    top = np.max(np.abs(y))
    if top == 0:
        return 0.0, 0.0, None
    if use_bias and np.all(y == y[0]):
        return float(y[0]), 0.0, None
    # Neither the mean nor the squares of y / unit can overflow or underflow,
    # and scaling y by a power of two therefore scales every fitted value
    # exactly.
    unit = power_of_two_unit(top)
    z = y / unit
    centre = np.average(z, weights=weights) if use_bias else 0.0
    residual = z - centre
    spread = np.sqrt(np.average(residual * residual, weights=weights))
    return float(unit * centre), float(unit * spread), residual / spread


def support_vectors(kernel, X, support):
    columns = kernel_entry(kernel).columns
    if columns == "feature":
        # The basis function of feature j is the kernel x . e_j, so its
        # "support vector" is the unit vector e_j. O(M * n_features): only
        # the kept rows of the identity.
        vectors = np.zeros((support.size, X.shape[1]))
        vectors[np.arange(support.size), support] = 1.0
        return vectors
    if columns == "training point":
        return np.empty((0, X.shape[1]))
    return X[support]


def embed(run, support, design, n_features):
    """One run's posterior laid out on a shared support.

    Returns coef, alpha and sigma. A function the run did not select gets
    weight 0, precision inf and no variance, which is exactly the pruned
    prior. coef and alpha have one entry per feature when the candidates
    are the features (so feature selectors can read them), one per entry of
    support otherwise;
    sigma covers the support and then the bias.
    """
    position = np.searchsorted(support, run.support)
    per_feature = kernel_entry(design.kernel).columns == "feature"
    column = run.support if per_feature else position
    coef = np.zeros(n_features if per_feature else support.size)
    alpha = np.full(coef.size, np.inf)
    coef[column], alpha[column] = run.coef, run.alpha
    if design.use_bias:
        position = np.append(position, support.size)
    n_weights = support.size + int(design.use_bias)
    sigma = np.zeros((n_weights, n_weights))
    sigma[np.ix_(position, position)] = run.sigma
    return coef, alpha, sigma


def embed_all(runs, design, n_features):
    """Several runs (one-vs-rest problems, outputs) on the union of their supports.

    Returns the support and coef, alpha and sigma of embed stacked with a
    first axis of one entry per run, so prediction evaluates each kernel
    column once for all of them.
    """
    support = np.unique(np.concatenate([run.support for run in runs]))
    coef, alpha, sigma = (
        np.stack(values)
        for values in zip(*(embed(run, support, design, n_features) for run in runs))
    )
    return support, coef, alpha, sigma
