"""Candidate bases for the estimators: one column per centre or feature.

The engine only ever sees a design matrix. These helpers build it from the
estimator's kernel settings at fit time, and rebuild the few columns the fit
kept at prediction time.

What the package knows of a kernel is its entry in KERNELS; every other
function here and in the estimators asks the entry, never the kernel's name.
Every function takes the data first and the kernel settings last, in the
order (kernel, gamma, degree, coef0).
"""

from typing import Callable, NamedTuple, Optional

import numpy as np
from scipy import sparse
from scipy.spatial.distance import pdist
from sklearn.utils import check_random_state

from _lumovex_bindings import rbf_kernel as rbf_values

from ._numerics import SMALLEST_NORMAL, power_of_two_unit

GAMMA_RULES = ("median", "scale", "auto")

# The gamma setting that learns one width per input from the data (see
# lumovex._scales); a kernel that cannot take one width per input uses the
# "median" rule under it.
LEARNED = "learn"

# The median rule measures the pairs of at most this many rows: 1000 rows
# give about half a million pairs, which pins the median to a fraction of a
# percent at a cost far below the kernel matrix itself.
MEDIAN_ROWS = 1000


FEATURES_REMEDY = "select fewer features first (SelectKBest or TruncatedSVD, say)"


class Distance(NamedTuple):
    """The pairwise distance whose median the "median" width rule inverts."""

    name: str  # as the rule's error message names it
    pairwise: Callable  # pairwise(X): the distances of the row pairs i < j, in row order
    power: int  # pairwise(X / c) is pairwise(X) / c**power


class Kernel(NamedTuple):
    """One kernel, as the estimators use it.

    evaluate(X, centers, gamma, degree, coef0) gives K(X, centers); None
    when the candidates are the columns of X themselves. diagonal(X, gamma,
    degree, coef0) gives k(x, x) for every row x. distance is what the
    "median" rule measures; None for a kernel without a width, which never
    reads gamma (its gamma_ is None).
    """

    evaluate: Optional[Callable]
    diagonal: Optional[Callable]
    distance: Optional[Distance]
    # What one candidate column is: a "centre" (a kernel column, the centres
    # the training rows by default), a "feature" (a column of X) or a
    # "training point" (a column of a precomputed kernel matrix).
    columns: str = "centre"
    # k(x, x) is exactly 1, which evaluate may only round to: a basis with the
    # training rows as centres gets its diagonal written as 1.
    unit_diagonal: bool = False
    # What a fit refused for the size of its candidate matrix should change;
    # None for the kernels with centres (fewer centres).
    remedy: Optional[str] = None
    # Evaluated a block of rows at a time into the engine's column-major
    # storage; a user's callable sees the whole of X, as documented.
    in_blocks: bool = True
    # Takes one width per input (gamma an array): LEARNED learns them.
    learns_scales: bool = False

    @property
    def has_centres(self):
        return self.columns == "centre"

    @property
    def has_width(self):
        return self.distance is not None


# scikit-learn's metrics package is imported when a kernel is first
# evaluated: it costs about 5 MB, which the client of a Dask fit, whose
# kernels are all evaluated on the workers, need not hold.


def _rbf(X, centers, gamma, degree, coef0):
    if np.ndim(gamma):
        # One width per input: the kernel of unit width between the inputs
        # scaled by the square roots of their widths.
        root = np.sqrt(gamma)
        same = X is centers
        X = X.multiply(root).tocsr() if sparse.issparse(X) else X * root
        centers = (
            X
            if same
            else (centers.multiply(root).tocsr() if sparse.issparse(centers) else centers * root)
        )
        gamma = 1.0
    if sparse.issparse(X) or sparse.issparse(centers):
        from sklearn.metrics.pairwise import rbf_kernel

        return rbf_kernel(X, centers, gamma=gamma)
    # The engine's evaluation: one product, then a fused pass with a vector
    # exp, written in the column-major order the engine reads.
    return rbf_values(X, centers, float(gamma), X is centers)


def _ones(X, gamma, degree, coef0):
    return np.ones(X.shape[0])


def _poly(X, centers, gamma, degree, coef0):
    from sklearn.metrics.pairwise import polynomial_kernel

    return polynomial_kernel(X, centers, degree=degree, gamma=gamma, coef0=coef0)


def _poly_diagonal(X, gamma, degree, coef0):
    squares = (
        np.asarray(X.multiply(X).sum(axis=1)).ravel()
        if sparse.issparse(X)
        else np.einsum("ij,ij->i", X, X)
    )
    return (gamma * squares + coef0) ** degree


def _squared_distances(X):
    # Dense rows by differences, without BLAS: exact, and no BLAS threads
    # woken (and left spinning) for a product of a few milliseconds.
    if not sparse.issparse(X):
        return pdist(X, "sqeuclidean")  # O(n^2 * n_features)
    from sklearn.metrics.pairwise import euclidean_distances

    return euclidean_distances(X, squared=True)[np.triu_indices(X.shape[0], 1)]


SQUARED_DISTANCE = Distance("squared distance", _squared_distances, 2)


# Every kernel the estimators take by name. A new one is an entry here and
# its row in tests/python/test_kernels.py (see docs/architecture.md).
KERNELS = {
    "rbf": Kernel(_rbf, _ones, SQUARED_DISTANCE, unit_diagonal=True, learns_scales=True),
    "poly": Kernel(_poly, _poly_diagonal, SQUARED_DISTANCE),
    "linear": Kernel(None, None, None, columns="feature", remedy=FEATURES_REMEDY),
    "precomputed": Kernel(
        None, None, None, columns="training point", remedy="fit on fewer training points"
    ),
}

# The names of the kernels with centres, for messages and docs.
CENTRE_KERNELS = tuple(name for name, entry in KERNELS.items() if entry.has_centres)


def _callable_kernel(kernel):
    """The entry of a user's callable: one column per centre, no width."""

    def evaluate(X, centers, gamma, degree, coef0):
        values = np.asarray(kernel(X, centers), dtype=np.float64)
        if values.shape != (X.shape[0], centers.shape[0]):
            raise ValueError(
                f"kernel callable returned shape {values.shape}, expected "
                f"{(X.shape[0], centers.shape[0])}: one column per second argument row"
            )
        return values

    def diagonal(X, gamma, degree, coef0):
        return np.array(
            [
                kernel_matrix(X[i : i + 1], X[i : i + 1], kernel, gamma, degree, coef0)[0, 0]
                for i in range(X.shape[0])
            ]
        )

    return Kernel(evaluate, diagonal, None, in_blocks=False)


def kernel_entry(kernel):
    """The table entry of a kernel setting: a name of KERNELS or a callable."""
    return _callable_kernel(kernel) if callable(kernel) else KERNELS[kernel]


def has_centres(kernel):
    """Whether the kernel makes one candidate per centre (and takes centers=)."""
    return kernel_entry(kernel).has_centres


def candidate_count(X, centers, kernel):
    """Columns of the candidate matrix: one per centre, or one per column of X."""
    return centers.shape[0] if kernel_entry(kernel).evaluate is not None else X.shape[1]


def _largest_magnitude(X):
    return float(abs(X).max()) if X.size else 0.0


def _variance(X, weights=None):
    """X.var() over every entry, zeros of a sparse X included, without densifying it.

    With weights, row i counts weights[i] times, as if repeated.
    """
    if weights is None:
        if not sparse.issparse(X):
            return X.var()
        count = X.shape[0] * X.shape[1]
        mean = X.sum() / count
        return max(X.multiply(X).sum() / count - mean * mean, 0.0)
    count = weights.sum() * X.shape[1]
    if sparse.issparse(X):
        mean = (X.T @ weights).sum() / count
        squares = (X.multiply(X).T @ weights).sum() / count
        return max(squares - mean * mean, 0.0)
    mean = (weights @ X).sum() / count
    residual = X - mean
    return (weights @ (residual * residual)).sum() / count


def median_rows(n_rows):
    """The rows the median rule measures, of n_rows; None for all of them."""
    if n_rows <= MEDIAN_ROWS:
        return None
    # A fixed generator: the same data always get the same width.
    return np.sort(np.random.default_rng(0).choice(n_rows, MEDIAN_ROWS, replace=False))


def _median_distance(X, distance, weights=None):
    """Median of distance(x_i, x_j) over the pairs i < j of (a fixed sample of) the rows.

    With weights, row i stands for weights[i] copies of itself: the pair
    (i, j) counts w_i w_j times and the copies of one row give w_i (w_i - 1)
    / 2 pairs at distance 0, so integer weights give the median of the
    repeated rows.
    """
    rows = median_rows(X.shape[0])
    if rows is not None:
        X = X[rows]
        weights = None if weights is None else weights[rows]
    squared = distance.pairwise(X)
    if weights is None:
        return np.median(squared)
    upper = np.triu_indices(X.shape[0], 1)
    values = np.concatenate([squared, np.zeros(1)])
    counts = np.concatenate(
        [np.outer(weights, weights)[upper], [np.sum(np.maximum(weights * (weights - 1), 0)) / 2]]
    )
    order = np.argsort(values, kind="stable")
    values, cumulative = values[order], np.cumsum(counts[order])
    half = cumulative[-1] / 2
    # For integer counts these are the two middle elements np.median averages.
    lower = values[np.searchsorted(cumulative, half, side="left")]
    upper_value = values[min(np.searchsorted(cumulative, half, side="right"), values.size - 1)]
    return 0.5 * (lower + upper_value)


def width_rule(gamma, distance, n_features, top, spread):
    """The gamma a rule gives, from max|X| and the rule's spread of X / unit.

    top() is max|X| and spread(unit) the spread of X / unit: n_features *
    variance for "scale", the median of the kernel's distance for "median".
    Both are callables so that a Dask X is only reduced for the rules that
    need it. The one rule for every path, in memory or on Dask.
    """
    if gamma == "auto":
        return 1.0 / n_features
    if gamma not in GAMMA_RULES:
        return float(gamma)
    magnitude = top()
    if magnitude == 0:
        return 1.0
    # For ordinary inputs this is the rule bit for bit; for tiny or huge
    # inputs it tells a constant X from a spread that merely under- or
    # overflows.
    unit = power_of_two_unit(magnitude)
    value_of_spread = spread(unit)
    if value_of_spread == 0:
        return 1.0
    # The spread of X / unit is that of X over unit**power.
    power = 2 if gamma == "scale" else distance.power
    with np.errstate(over="ignore", under="ignore"):
        value = 1.0 / value_of_spread
        for _ in range(power):
            value = value / unit
    if not SMALLEST_NORMAL <= value < np.inf:
        rule = (
            "1 / (n_features * X.var())"
            if gamma == "scale"
            else f"1 / (median {distance.name} between training points)"
        )
        raise ValueError(
            f"gamma={gamma!r} is {rule}, which leaves double precision for inputs of "
            f"magnitude {magnitude:.3g}; rescale X (StandardScaler, say) or pass a float gamma"
        )
    return value


def resolve_gamma(X, kernel, gamma, weights=None):
    """The gamma actually used; None for a kernel without a width.

    "median" is 1 / the median of the kernel's distance between training
    points (squared distances for "rbf" and "poly"), "scale" is
    scikit-learn's SVR rule 1 / (n_features * X.var()), "auto" is
    1 / n_features. A constant X (a zero median or variance) gives 1.
    With weights, a row counts as that many repeated rows.
    """
    entry = kernel_entry(kernel)
    if not entry.has_width:
        return None
    distance = entry.distance
    if gamma == LEARNED:
        gamma = "median"  # a kernel with one width for all inputs

    def spread(unit):
        if gamma == "scale":
            return X.shape[1] * _variance(X / unit, weights)
        return _median_distance(X / unit, distance, weights)

    return width_rule(gamma, distance, X.shape[1], lambda: _largest_magnitude(X), spread)


def kernel_matrix(X, centers, kernel, gamma, degree, coef0):
    """Dense K(X, centers) of a kernel with centres, refused unless finite."""
    # Overflow is reported below as an error, not as a warning as well.
    with np.errstate(over="ignore", invalid="ignore"):
        values = kernel_entry(kernel).evaluate(X, centers, gamma, degree, coef0)
    # The engine trusts its input; a kernel that overflows (a high-degree
    # polynomial, a user callable) must stop here, not inside a factorisation.
    if not np.all(np.isfinite(values)):
        raise ValueError(
            "the kernel produced NaN or infinite values; check gamma, degree, "
            "coef0 or the kernel callable, or rescale X (StandardScaler, say)"
        )
    return values


def kernel_diagonal(X, kernel, gamma, degree, coef0):
    """k(x, x) for every row x of X."""
    return kernel_entry(kernel).diagonal(X, gamma, degree, coef0)


def drawn_rows(generator, n_rows, n_centres):
    """The rows drawn as centres: uniformly without replacement, in their order in X."""
    return np.sort(generator.choice(n_rows, n_centres, replace=False))


def resolve_centers(X, centers, random_state):
    """The points the kernel columns are centred on, from a checked centers setting.

    None: the training rows themselves. An int: that many training rows drawn
    uniformly without replacement (kept in their order in X). An array: the
    given points, one per row.
    """
    if centers is None:
        return X
    if isinstance(centers, int):
        return X[drawn_rows(check_random_state(random_state), X.shape[0], centers)]
    return centers


def distinct_rows(X):
    """Ascending indices of the first occurrence of each distinct row of X."""
    if sparse.issparse(X):
        X = sparse.csr_matrix(X)
        X.sum_duplicates()  # canonical: sorted indices, one entry per position
        X.eliminate_zeros()
        seen = {}
        for row in range(X.shape[0]):
            values = slice(X.indptr[row], X.indptr[row + 1])
            key = (X.indices[values].tobytes(), X.data[values].tobytes())
            seen.setdefault(key, row)
        return np.sort(np.fromiter(seen.values(), dtype=np.intp))
    # -0.0 and 0.0 are the same point; NaN cannot reach a fit.
    return np.sort(np.unique(X + 0.0, axis=0, return_index=True)[1])


def training_basis(X, centers, kernel, gamma, degree, coef0, block_bytes=2**25):
    """N x K candidate matrix: the columns of X, or K(X, centers).

    A kernel evaluated in blocks is written a block of rows at a time
    (block_bytes each) into column-major storage, which the engine reads in
    place: a row-major kernel would cost a second N x K copy on its way in.
    """
    entry = kernel_entry(kernel)
    if entry.evaluate is None:
        return X
    if not entry.in_blocks:
        return np.asfortranarray(kernel_matrix(X, centers, kernel, gamma, degree, coef0))
    basis = np.empty((X.shape[0], centers.shape[0]), order="F")
    rows = max(1, block_bytes // (8 * centers.shape[0]))
    for start in range(0, X.shape[0], rows):
        stop = start + rows
        basis[start:stop] = kernel_matrix(X[start:stop], centers, kernel, gamma, degree, coef0)
    if entry.unit_diagonal and centers is X:
        # Every point is a centre: its distance from itself is exactly 0, which
        # a block (not the same object as the centres) would only round to.
        np.fill_diagonal(basis, 1.0)
    return basis


def basis_statistics(
    X, centers, targets, kernel, gamma, degree, coef0, block_bytes=2**25, weights=None, shift=None
):
    """Sufficient statistics of the candidate basis and the targets.

    Returns (gram, basis_targets, basis_sums): B^T W B, B^T W t and B^T W 1
    for B the candidate matrix (K(X, centers), or the columns of X) and W
    the diagonal of the row weights (1 without them); t may be a matrix
    with one column per output. B is made a block of rows at a time
    (block_bytes each), so no N x K matrix is ever held; a sparse X whose
    columns are the candidates stays sparse. shift, one value per column of
    a kernel's B, makes B the kernel columns minus it.
    """
    columns_of_x = kernel_entry(kernel).evaluate is None
    if columns_of_x and sparse.issparse(X):
        w = np.ones(X.shape[0]) if weights is None else weights
        weighted = sparse.diags(w) @ X
        gram = np.asarray((X.T @ weighted).toarray())  # O(nnz * nnz per row)
        basis_targets = np.asarray(weighted.T @ targets)
        basis_targets = basis_targets.ravel() if targets.ndim == 1 else basis_targets
        basis_sums = np.asarray(weighted.sum(axis=0)).ravel()
    else:
        n_centers = candidate_count(X, centers, kernel)
        gram = np.zeros((n_centers, n_centers))
        basis_targets = np.zeros((n_centers,) + targets.shape[1:])  # a column per output
        basis_sums = np.zeros(n_centers)
        rows = max(1, block_bytes // (8 * n_centers))
        for start in range(0, X.shape[0], rows):
            stop = start + rows
            if columns_of_x:
                block = X[start:stop]
            else:
                block = kernel_matrix(X[start:stop], centers, kernel, gamma, degree, coef0)
                if shift is not None:
                    block = block - shift  # O(rows * K)
            weighted = block if weights is None else weights[start:stop, None] * block
            gram += block.T @ weighted  # O(rows * K^2)
            if targets.ndim == 1:
                basis_targets += weighted.T @ targets[start:stop]
            else:  # column by column, each as a fit of that column alone sums it
                for k in range(targets.shape[1]):
                    basis_targets[:, k] += weighted.T @ np.ascontiguousarray(targets[start:stop, k])
            basis_sums += weighted.sum(axis=0)
    if not np.all(np.isfinite(gram)):
        raise ValueError(
            "the kernel values are too large for their sums of squares to stay "
            "finite; check gamma, degree, coef0 or the kernel callable, or rescale "
            "X (StandardScaler, say)"
        )
    return gram, basis_targets, basis_sums


def selected_basis(X, support, support_vectors, kernel, gamma, degree, coef0):
    """n x M columns of the kept candidates, evaluated at new inputs X."""
    if kernel_entry(kernel).evaluate is None:
        return X[:, support]
    if support.size == 0:
        return np.zeros((X.shape[0], 0))
    return kernel_matrix(X, support_vectors, kernel, gamma, degree, coef0)
