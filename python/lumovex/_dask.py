"""Dask arrays chunked by rows: fits and predictions of both estimators.

Dask is optional; nothing here imports it unless a Dask array is passed.
Every public method of the estimators that takes X is decorated with
dispatch (or by_row_chunks, for predictions), which sends a Dask X to the
method's Dask route; the methods' own bodies see in-memory inputs only.
The regressor's sufficient statistics of a candidate basis are sums over
rows, so each row chunk is reduced where it lives and the partial sums meet
in a tree; only K x K matrices travel. The classifier's reweighted fit with
centres reads its rows only through passes that are sums over rows, so each
pass runs on the chunks the same way (_row_passes.DaskRows); its other fits
need the whole N x K candidate matrix, and their rows are gathered into the
calling process. Predictions map over the row chunks where they live.
"""

import functools
import numbers

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted

from . import _kernels
from ._kernels import basis_statistics, has_centres, kernel_entry
from ._validation import check_basis_memory, check_dask_rows, check_finite_chunk, is_number


def is_dask_array(value):
    """Whether value is a Dask array, without importing Dask for anything else."""
    return type(value).__module__.split(".")[0] == "dask" and hasattr(value, "to_delayed")


def dispatch(route):
    """Decorator of a public method whose first argument is X: a Dask X goes to route.

    route is the name of the estimator's method for a Dask X, or a function
    route(self, X, ...); it is called in the public method's place, with
    its arguments.
    """

    def decorate(method):
        @functools.wraps(method)
        def public(self, X, *args, **kwargs):
            if is_dask_array(X):
                handler = getattr(self, route) if isinstance(route, str) else route.__get__(self)
                return handler(X, *args, **kwargs)
            return method(self, X, *args, **kwargs)

        return public

    return decorate


def by_row_chunks(columns=None, dtype=None):
    """Decorator of a prediction: on a Dask X, the method mapped over its row chunks.

    The result is a lazy Dask array of one value per row, or, with
    columns(model) given, a row of that many values per row; dtype(model)
    is its type (float64 by default). Every chunk predicts from one
    published state of the model, as an in-memory call does.
    """

    def decorate(method):
        def route(self, X, *args, **kwargs):
            model = self._published()  # every chunk predicts from this state
            X = fitted_rows(model, X)
            # The public method of the state: given a chunk, it runs the method itself.
            public = getattr(model, method.__name__)
            return map_rows(
                lambda rows: public(rows, *args, **kwargs),
                X,
                None if columns is None else columns(model),
                np.float64 if dtype is None else dtype(model),
            )

        return dispatch(route)(method)

    return decorate


def rows_only(owner, X, y=None):
    """X as one chunk of columns per row chunk, y chunked like X's rows."""
    if y is not None and not is_dask_array(y):
        y = np.asarray(y)
    check_dask_rows(owner, X, y)
    if X.numblocks[1] != 1:
        X = X.rechunk({1: -1})
    if y is None:
        return X
    if not is_dask_array(y):
        import dask.array as da

        y = da.from_array(y, chunks=(X.chunks[0],))
    return X, y.rechunk((X.chunks[0],))


def _chunk_sums(X, y, design, centers, shift):
    X, y = check_finite_chunk(X, "X"), check_finite_chunk(y, "y")
    # Sums that overflow are refused, with a message, once they are added up.
    with np.errstate(over="ignore", invalid="ignore"):
        shifted = y - shift
        gram, basis_targets, basis_sums = basis_statistics(
            X,
            centers,
            shifted,
            design.kernel,
            design.gamma,
            design.degree,
            design.coef0,
            shift=design.column_shift,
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
    return {key: a[key] + b[key] for key in a}


def tree_sum(parts):
    """Delayed dicts of partial sums, added pairwise up a tree, then computed."""
    import dask

    while len(parts) > 1:
        paired = [dask.delayed(_add)(a, b) for a, b in zip(parts[::2], parts[1::2])]
        parts = paired + ([parts[-1]] if len(parts) % 2 else [])
    return parts[0].compute()


def summed_statistics(X, y, design, centers, shift):
    """The statistics of every row chunk, summed pairwise up a tree."""
    import dask

    return tree_sum(
        [
            dask.delayed(_chunk_sums)(x_block, y_block, design, centers, shift)
            for x_block, y_block in zip(X.to_delayed().ravel(), y.to_delayed().ravel())
        ]
    )


def resolve_gamma(X, kernel, gamma):
    """The gamma of a Dask X, by the width rule the in-memory fits use; None without a width.

    "median" measures the same fixed sample of rows as for NumPy inputs,
    gathered here; "scale" reduces X where it lives.
    """
    entry = kernel_entry(kernel)
    if not entry.has_width:
        return None
    distance = entry.distance
    if gamma == "median":
        rows = _kernels.median_rows(X.shape[0])
        sample = X if rows is None else X[rows]
        return _kernels.resolve_gamma(
            np.asarray(sample.compute(), dtype=np.float64), kernel, "median"
        )

    def top():
        return float(abs(X).max().compute()) if X.size else 0.0

    def spread(unit):
        return X.shape[1] * float((X / unit).var().compute())

    return _kernels.width_rule(gamma, distance, X.shape[1], top, spread)


def _drawn_rows(generator, n_rows, n_centres):
    """The rows an in-memory fit draws as centres, in order, and the generator after the draw."""
    return _kernels.drawn_rows(generator, n_rows, n_centres), generator


def resolve_centers(X, centers, random_state):
    """The centres of a Dask X as an in-memory array, from a checked centers setting.

    An int draws the same rows as for an in-memory X and leaves random_state
    in the same state, but the draw runs as a task: it permutes all N row
    numbers (8N bytes) to keep K of them, and on a cluster that belongs on a
    worker rather than in this process.
    """
    if isinstance(centers, int):
        import dask

        generator = check_random_state(random_state)
        rows, after = dask.delayed(_drawn_rows, pure=False)(
            generator, X.shape[0], centers
        ).compute()
        # A worker drew from a copy: this process's generator moves on as if it had drawn.
        if after is not generator:
            generator.set_state(after.get_state())
        centers = X[rows]
    else:
        centers = _kernels.resolve_centers(X, centers, random_state)
    return np.array(centers.compute() if is_dask_array(centers) else centers)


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
    if not has_centres(estimator.kernel):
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
