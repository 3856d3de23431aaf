"""Dask arrays chunked by rows: fits and predictions of both estimators.

Dask is optional; nothing here imports it unless a Dask array is passed.
The regressor's sufficient statistics of a candidate basis are sums over
rows, so each row chunk is reduced where it lives and the partial sums meet
in a tree; only K x K matrices travel. The classifier's reweighted fit with
centres reads its rows only through passes that are sums over rows, so each
pass runs on the chunks the same way (_row_passes.DaskRows); its other fits
need the whole N x K candidate matrix, and their rows are gathered into the
calling process. Predictions map over the row chunks where they live.
"""

import numbers
import operator

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _kernels
from ._kernels import basis_statistics
from ._validation import check_basis_memory, is_number

_SUMMED = ("n", "sum", "sum_squares", "gram", "basis_targets", "basis_sums")


def is_dask_array(value):
    """Whether value is a Dask array, without importing Dask for anything else."""
    return type(value).__module__.split(".")[0] == "dask" and hasattr(value, "to_delayed")


def rows_only(owner, X, y=None):
    """X as one chunk of columns per row chunk, y chunked like X's rows."""
    if X.ndim != 2:
        raise ValueError(f"{owner}: a Dask X must be 2D, got {X.ndim} dimensions")
    if X.numblocks[1] != 1:
        X = X.rechunk({1: -1})
    if y is None:
        return X
    if X.shape[0] < 2:
        # As scikit-learn says it for in-memory arrays.
        raise ValueError(
            f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while a minimum of 2 "
            f"is required by {owner}."
        )
    if not is_dask_array(y):
        y = np.asarray(y)
    if y.ndim != 1 or y.shape[0] != X.shape[0]:
        raise ValueError(
            f"{owner}: y must be 1D with one target per row of X, "
            f"got shape {y.shape} for X of shape {X.shape}"
        )
    if y.dtype.kind not in "biuf":
        raise ValueError(f"{owner}: y must hold real numbers, got dtype {y.dtype}")
    if not is_dask_array(y):
        import dask.array as da

        y = da.from_array(y, chunks=(X.chunks[0],))
    return X, y.rechunk((X.chunks[0],))


def _finite(block, name):
    block = np.asarray(block, dtype=np.float64)
    if not np.all(np.isfinite(block)):
        raise ValueError(f"Input {name} contains NaN or infinity.")
    return block


def _chunk_sums(X, y, design, centers, shift):
    X, y = _finite(X, "X"), _finite(y, "y")
    # Sums that overflow are refused, with a message, once they are added up.
    with np.errstate(over="ignore", invalid="ignore"):
        shifted = y - shift
        gram, basis_targets, basis_sums = basis_statistics(
            design.kernel, X, centers, shifted, design.gamma, design.degree, design.coef0
        )
        return {
            "n": X.shape[0],
            "sum": float(shifted.sum()),
            "sum_squares": float(shifted @ shifted),
            "gram": gram,
            "basis_targets": basis_targets,
            "basis_sums": basis_sums,
        }


def _add(a, b):
    return {key: operator.add(a[key], b[key]) for key in _SUMMED}


def summed_statistics(X, y, design, centers, shift):
    """The statistics of every row chunk, summed pairwise up a tree."""
    import dask

    parts = [
        dask.delayed(_chunk_sums)(x_block, y_block, design, centers, shift)
        for x_block, y_block in zip(X.to_delayed().ravel(), y.to_delayed().ravel())
    ]
    while len(parts) > 1:
        paired = [dask.delayed(_add)(a, b) for a, b in zip(parts[::2], parts[1::2])]
        parts = paired + ([parts[-1]] if len(parts) % 2 else [])
    return parts[0].compute()


def resolve_gamma(gamma, X):
    """The gamma a rule gives for a Dask X, by the rule the in-memory fits use.

    "median" is taken, like for NumPy inputs, over a fixed sample of at most
    1000 rows, gathered here; "scale" reduces X where it lives.
    """
    if gamma == "median":
        n = X.shape[0]
        rows = (
            np.arange(n)
            if n <= _kernels.MEDIAN_ROWS
            else np.sort(np.random.default_rng(0).choice(n, _kernels.MEDIAN_ROWS, replace=False))
        )
        return _kernels.resolve_gamma("median", np.asarray(X[rows].compute(), dtype=np.float64))

    def top():
        return float(abs(X).max().compute()) if X.size else 0.0

    def spread(unit):
        return X.shape[1] * float((X / unit).var().compute())

    return _kernels.width_rule(gamma, X.shape[1], top, spread)


def fitted_rows(estimator, X):
    """A Dask X for prediction, chunked by rows only; a model not fitted fails now, not lazily."""
    check_is_fitted(estimator)
    return rows_only(type(estimator).__name__, X)


def map_rows(function, X, columns=None, dtype=np.float64):
    """function(rows) applied to every row chunk of a Dask X, as a lazy Dask array.

    function returns one value per row, or, when columns is given, a row of
    that many values per row, of the given dtype. Each chunk reaches function
    as the array it holds (dense or sparse), so the checks and output types
    are those of in-memory inputs. The empty meta array gives Dask the result's type
    without a trial call of function.
    """
    if columns is None:
        chunks, drop_axis, meta = (X.chunks[0],), 1, np.empty((0,), dtype)
    else:
        chunks, drop_axis, meta = (X.chunks[0], (columns,)), [], np.empty((0, 0), dtype)
    return X.map_blocks(
        function,
        chunks=chunks,
        drop_axis=drop_axis,
        dtype=dtype,
        meta=meta,
    )


def _candidate_count(estimator, shape):
    """Columns of the candidate matrix a fit on X of this shape builds; None if unclear.

    Unclear settings are left for the fit itself to reject.
    """
    if estimator.kernel in ("linear", "precomputed"):
        return shape[1]
    centers = estimator.centers
    if centers is None:
        return shape[0]
    if is_number(centers, numbers.Integral):
        return min(int(centers), shape[0])
    return np.shape(centers)[0] if np.ndim(centers) == 2 else None


def gather_rows(estimator, X, y):
    """X and y computed into this process, for a fit that needs the whole candidate matrix.

    A candidate matrix that cannot fit in memory is refused before any row
    is gathered.
    """
    import dask

    owner = type(estimator).__name__
    X = rows_only(owner, X)
    n_candidates = _candidate_count(estimator, X.shape)
    if n_candidates is not None:
        check_basis_memory(owner, X.shape[0], n_candidates)
    return dask.compute(X, y)
