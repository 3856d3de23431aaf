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

import numpy as np

from _lumovex_bindings import reweighted_rows_block

from . import _dask
from ._kernels import has_centres, kernel_matrix
from ._validation import check_finite_chunk

# Rows per block: the engine's own block for a stored basis, which keeps a
# block of 500 kernel columns at 16 MB.
BLOCK_ROWS = 4096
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


def _chunk_sums(request, X, labels, centers, design, positive, class_weights, first, step):
    """The pass's sums over rows first, first + step, ... of one row chunk: its 0/1
    targets and weights made here."""
    # The whole chunk is checked in every pass, so that a subsample's passes
    # refuse what the full ones would.
    X = check_finite_chunk(X, "X")
    if step > 1:
        X = np.ascontiguousarray(X[first::step])
    labels = np.asarray(labels)[first::step]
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
    weights) of the row weight of each class. With step > 1 the source's rows
    are every step-th row of X (rows 0, step, 2 step, ... of the whole
    array), picked from each chunk where it lives.
    """

    def __init__(self, X, labels, centers, design, positive, class_weights=None, step=1):
        import dask

        # Held, so that rows persisted on a cluster stay there for every pass.
        self.X, self.labels = X, labels
        self.n_features = centers.shape[0]
        self.design = design
        self.positive = positive
        self.class_weights = class_weights
        self.step = step
        self._centers = centers
        # One node of the graph for the centres, not a copy per chunk.
        self.centers = dask.delayed(centers, pure=True, traverse=False)
        self.chunks = list(zip(X.to_delayed().ravel(), labels.to_delayed().ravel()))
        # A chunk starting at row offset holds the multiples of step from its
        # row (-offset) mod step on.
        offsets = np.concatenate(([0], np.cumsum(X.chunks[0])[:-1])).astype(np.int64)
        self.firsts = [int(first) for first in (-offsets) % step]

    @property
    def shape(self):
        return -(-self.X.shape[0] // self.step), self.n_features

    def every(self, step):
        """The rows of every step-th row of X, picked from the same chunks."""
        return DaskRows(
            self.X,
            self.labels,
            self._centers,
            self.design,
            self.positive,
            self.class_weights,
            self.step * step,
        )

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
                    first,
                    self.step,
                )
                for (x_block, y_block), first in zip(self.chunks, self.firsts)
            ]
        )


def on_demand(estimator, design, X, centers, routes):
    """Whether an in-memory fit computes its kernel rows for each pass (see Routes)."""
    return (
        has_centres(design.kernel)
        and estimator.centers is not None
        # The Poisson regressor has the reweighted route alone.
        and getattr(estimator, "solver", "reweighted") != "sequential"
        and estimator.max_iter >= 1
        and (
            X.shape[0] * centers.shape[0] > routes.on_demand_min_entries
            or X.shape[0] >= routes.subsample_min_rows
        )
    )
