"""Rows of a reweighted classifier fit that are never held as one N x K matrix.

The engine's reweighted route reads its rows only through passes: each pass
(column lengths, the first function, a Newton step's evaluation, an outer
step's weighted problem) is a sum over blocks of rows of what the binding's
``reweighted_rows_block`` computes for one block. The engine asks for a pass
by calling a row source with the pass's request and takes back its sums; the
outer loop itself stays in the engine. Two sources live here:

- KernelRows: kernel values K(X, centres) computed a block of rows at a time
  in this process, for the columns the pass reads only (a Newton step reads
  the selected ones), so a fit holds one block instead of the N x K matrix.
- DaskRows: the row chunks of a Dask array; each pass maps the block sums
  over the chunks where they live and adds them up a tree, so only K-, K x K-
  and M x M-sized sums reach this process.
"""

import time

import numpy as np

from _lumovex_bindings import Likelihood, LumoVex, reweighted_rows_block

from . import _dask
from ._kernels import has_centres, kernel_entry, kernel_matrix
from ._validation import check_centers, check_classes, check_dask_rows, check_finite_chunk

# Rows per block: the engine's own block for a stored basis, which keeps a
# block of 500 kernel columns at 16 MB.
BLOCK_ROWS = 4096
# The classifier computes kernel values on demand instead of storing the
# candidate matrix once it has more entries than this (512 MB): every pass
# then costs a kernel evaluation, but memory stays a few K x K matrices and
# one block of rows.
ON_DEMAND_MIN_ENTRIES = 2**26
# In memory, a fit with centres on at least this many rows computes its
# kernel rows for each pass, first runs on every 16th row and continues from
# that run's end on all of them (see run_rows): at 100,000 rows x 500 centres
# it cost 0.65x the CPU time of the direct run, at 50,000 0.94x (see
# benchmarks/README.md).
SUBSAMPLE_MIN_ROWS = 100_000
SUBSAMPLE_STEP = 16
# Each outer step's one pass over the rows computes the whole weighted Gram
# matrix (a symmetric product per block) rather than leaving its columns to
# passes of their own as the Gaussian run reads them: on demand, every pass
# costs a kernel evaluation (see benchmarks/README.md).
WHOLE_GRAM = True


def _kernel_block(X, points, design):
    if points.shape[0] == 0:
        return np.empty((X.shape[0], 0), order="F")
    block = kernel_matrix(X, points, design.kernel, design.gamma, design.degree, design.coef0)
    return np.asfortranarray(block)


def block_sums(request, X, centers, design, targets, weights, sums=None):
    """The pass's sums over the rows of X (kernel columns on centres), added into sums."""
    columns = request["block_columns"]
    points = centers if columns is None else centers[columns]
    # At least one block: an empty chunk of rows still gives the pass's sums (zeros).
    for start in range(0, max(X.shape[0], 1), BLOCK_ROWS):
        stop = start + BLOCK_ROWS
        block = _kernel_block(X[start:stop], points, design)
        sums = reweighted_rows_block(request, block, targets[start:stop], weights[start:stop], sums)
    return sums


class KernelBlocks:
    """Kernel values K(X, centres) of an in-memory X a block of rows at a time.

    The first blocks, as many as cache_bytes holds, are kept once computed for
    all centres: later passes read them (a Newton step its columns) instead
    of evaluating the kernel again. The rest are computed for each pass. One
    KernelBlocks serves every binary problem of a fit: the values do not
    depend on the targets. A copy sent to another process starts empty.
    """

    def __init__(self, X, centers, design, cache_bytes=0):
        self.X, self.centers, self.design = X, centers, design
        self.cache_bytes = int(cache_bytes)
        self.kept = {}
        self.kept_bytes = 0

    def __getstate__(self):
        return {**self.__dict__, "kept": {}, "kept_bytes": 0}

    def block(self, start, columns):
        """The kernel values of rows start:start + BLOCK_ROWS at the centres columns (None: all)."""
        rows = self.X[start : start + BLOCK_ROWS]
        number = start // BLOCK_ROWS
        whole = self.kept.get(number)
        size = 8 * rows.shape[0] * self.centers.shape[0]
        if whole is None and columns is None and self.kept_bytes + size <= self.cache_bytes:
            whole = self.kept[number] = _kernel_block(rows, self.centers, self.design)
            self.kept_bytes += size
        if whole is None:
            points = self.centers if columns is None else self.centers[columns]
            return _kernel_block(rows, points, self.design)
        return whole if columns is None else np.asfortranarray(whole[:, columns])

    def every(self, step):
        """The blocks of every step-th row of X, under the same budget."""
        return KernelBlocks(self.X[::step], self.centers, self.design, self.cache_bytes)


class KernelRows:
    """Kernel rows K(X, centres) of an in-memory X, from its KernelBlocks for each pass."""

    def __init__(self, blocks, targets, weights=None):
        self.blocks = blocks
        self.targets = np.ascontiguousarray(targets, dtype=np.float64)
        self.weights = (
            np.ones(self.targets.size)
            if weights is None
            else np.ascontiguousarray(weights, dtype=np.float64)
        )

    @property
    def shape(self):
        return self.blocks.X.shape[0], self.blocks.centers.shape[0]

    def __call__(self, request):
        columns = request["block_columns"]
        sums = None
        # At least one block, as in block_sums.
        for start in range(0, max(self.shape[0], 1), BLOCK_ROWS):
            stop = start + BLOCK_ROWS
            block = self.blocks.block(start, columns)
            sums = reweighted_rows_block(
                request, block, self.targets[start:stop], self.weights[start:stop], sums
            )
        return sums

    def every(self, step):
        """The rows of every step-th row of X, with their targets and weights."""
        return KernelRows(self.blocks.every(step), self.targets[::step], self.weights[::step])


def _chunk_sums(request, X, labels, centers, design, positive, class_weights):
    """The pass's sums over one row chunk: its 0/1 targets and weights made here."""
    X = check_finite_chunk(X, "X")
    labels = np.asarray(labels)
    targets = (labels == positive).astype(np.float64)
    weights = (
        np.ones(labels.size)
        if class_weights is None
        else class_weights[1] @ (labels[None, :] == class_weights[0][:, None])
    )
    return block_sums(request, X, centers, design, targets, np.asarray(weights, np.float64))


class DaskRows:
    """The row chunks of a Dask X, each pass summed where the chunks live.

    labels are the chunks' class labels (chunked like X's rows), positive the
    label of the problem's class 1, and class_weights None or (classes,
    weights) of the row weight of each class.
    """

    def __init__(self, X, labels, centers, design, positive, class_weights=None):
        import dask

        # Held, so that rows persisted on a cluster stay there for every pass.
        self.X, self.labels = X, labels
        self.n_features = centers.shape[0]
        # One node of the graph for the centres, not a copy per chunk.
        self.centers = dask.delayed(centers, pure=True, traverse=False)
        self.design = design
        self.positive = positive
        self.class_weights = class_weights
        self.chunks = list(zip(X.to_delayed().ravel(), labels.to_delayed().ravel()))

    @property
    def shape(self):
        return self.X.shape[0], self.n_features

    def __call__(self, request):
        import dask

        return _dask.tree_sum(
            [
                dask.delayed(_chunk_sums)(
                    request,
                    x_block,
                    y_block,
                    self.centers,
                    self.design,
                    self.positive,
                    self.class_weights,
                )
                for x_block, y_block in self.chunks
            ]
        )


def run_rows(settings, rows, progress=None, likelihood=Likelihood.Bernoulli):
    """One reweighted run on a row source, as run_engine returns a run.

    On at least SUBSAMPLE_MIN_ROWS in-memory rows the run has two stages: a
    run on every SUBSAMPLE_STEP-th row, then the run on all rows warm-started
    from its end (its selection, precisions, mode and inner budget), whose
    trace and outer steps are those reported. The full stage ends by the
    same rules on the same problem, so its end is a fixed point of the full
    problem; it may be another one than a run from the one-function start
    reaches (see the estimators guide). A callback that ends the first stage
    ends the fit with that stage's results.
    """
    # Imported here: the estimators import this module.
    from .estimators._engine_run import OUTER_STEPS, _split_result

    engine = LumoVex(likelihood=likelihood, **settings)
    n_features = rows.shape[1]
    began = time.perf_counter()
    if progress is not None:
        progress.begin()
    start = {}
    if isinstance(rows, KernelRows) and rows.shape[0] >= SUBSAMPLE_MIN_ROWS:
        first = engine.inference_reweighted_rows(
            rows.every(SUBSAMPLE_STEP),
            n_features,
            outer_iterations=OUTER_STEPS,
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
            "start_gain": SUBSAMPLE_STEP * (trace[-1] - trace[0]),
        }
    out = engine.inference_reweighted_rows(
        rows,
        n_features,
        outer_iterations=OUTER_STEPS,
        callback=progress,
        whole_gram=WHOLE_GRAM,
        **start,
    )
    return _split_result(out, n_features, time.perf_counter() - began)


def on_demand(estimator, design, X, centers):
    """Whether an in-memory classifier fit computes its kernel rows for each pass."""
    return (
        has_centres(design.kernel)
        and estimator.centers is not None
        # The Poisson regressor has the reweighted route alone.
        and getattr(estimator, "solver", "reweighted") != "sequential"
        and estimator.max_iter >= 1
        and (
            X.shape[0] * centers.shape[0] > ON_DEMAND_MIN_ENTRIES
            or X.shape[0] >= SUBSAMPLE_MIN_ROWS
        )
    )


def dask_rows_apply(estimator):
    """Whether a classifier fit on a Dask X runs its passes on the chunks.

    The others (no centres, a kernel whose columns are not centres such as
    "linear" or "precomputed", and the sequential solver) need the whole
    candidate matrix and gather the rows.
    """
    return (
        has_centres(estimator.kernel)
        and estimator.centers is not None
        and estimator.solver != "sequential"
        and estimator.max_iter >= 1
    )


def _on_cluster():
    try:
        from distributed import default_client

        default_client()
    except (ImportError, ValueError):
        return False
    return True


def dask_problems(estimator, X, y):
    """What a classifier fit on a Dask X needs: (seen, design, centers, classes, sources).

    Only the classes and their counts, the width rule's reductions and the
    centres are computed here; sources holds one DaskRows per binary problem.
    """
    import dask
    import dask.array as da
    from sklearn.utils.class_weight import compute_class_weight
    from sklearn.utils.multiclass import check_classification_targets

    from .estimators._base import DesignParams

    owner = type(estimator).__name__
    X = _dask.rows_only(owner, X)
    y = check_dask_rows(owner, X, y if _dask.is_dask_array(y) else np.asarray(y), labels=True)
    y = y.rechunk((X.chunks[0],)) if _dask.is_dask_array(y) else da.from_array(y, (X.chunks[0],))
    if _on_cluster():
        # Every pass reads the rows: keep them on the workers rather than
        # rebuild (or resend) them for each.
        X, y = dask.persist(X, y)
    classes, counts = dask.compute(*da.unique(y, return_counts=True))
    check_classification_targets(classes)
    check_classes(estimator, classes)
    class_weights = None
    if estimator.class_weight is not None:
        if estimator.gamma in ("median", "scale") and kernel_entry(estimator.kernel).has_width:
            raise ValueError(
                f"{owner}: with a Dask X, class_weight needs a float gamma (or 'auto'): the "
                f"'median' and 'scale' widths of weighted rows are not computed chunk by chunk"
            )
        if isinstance(estimator.class_weight, str):  # "balanced"
            per_class = counts.sum() / (classes.size * counts)
        else:
            per_class = compute_class_weight(estimator.class_weight, classes=classes, y=classes)
        if np.any(per_class <= 0):
            raise ValueError(
                f"{owner}: with a Dask X, every class weight must be positive; leave the "
                f"rows of a class out of X instead"
            )
        class_weights = (classes, np.asarray(per_class, dtype=np.float64))
    gamma = _dask.resolve_gamma(X, estimator.kernel, estimator.gamma)
    design = DesignParams(
        estimator.kernel, gamma, estimator.degree, estimator.coef0, bool(estimator.use_bias)
    )
    centers = _dask.resolve_centers(
        X, check_centers(estimator.centers, design.kernel, X), estimator.random_state
    )
    positives = classes[1:] if classes.size == 2 else classes
    sources = [DaskRows(X, y, centers, design, positive, class_weights) for positive in positives]
    return {"n_features_in_": X.shape[1]}, design, centers, classes, sources
