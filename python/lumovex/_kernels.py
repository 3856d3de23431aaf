"""Candidate bases for the estimators: one column per centre or feature.

The engine only ever sees a design matrix. These helpers build it from the
estimator's kernel settings at fit time, and rebuild the few columns the fit
kept at prediction time.
"""

import numbers

import numpy as np
from scipy import sparse
from sklearn.metrics.pairwise import euclidean_distances, polynomial_kernel, rbf_kernel
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array

from ._numerics import SMALLEST_NORMAL, power_of_two_unit
from ._validation import GAMMA_RULES, is_number

# The median squared distance is taken over the pairs of at most this many
# rows: 1000 rows give about half a million pairs, which pins the median to
# a fraction of a percent at a cost far below the kernel matrix itself.
MEDIAN_ROWS = 1000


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


def _median_squared_distance(X, weights=None):
    """Median of ||x_i - x_j||^2 over the pairs i < j of (a fixed sample of) the rows.

    With weights, row i stands for weights[i] copies of itself: the pair
    (i, j) counts w_i w_j times and the copies of one row give w_i (w_i - 1)
    / 2 pairs at distance 0, so integer weights give the median of the
    repeated rows.
    """
    if X.shape[0] > MEDIAN_ROWS:
        # A fixed generator: the same data always get the same width.
        rows = np.sort(np.random.default_rng(0).choice(X.shape[0], MEDIAN_ROWS, replace=False))
        X = X[rows]
        weights = None if weights is None else weights[rows]
    squared = euclidean_distances(X, squared=True)  # O(n^2 * n_features)
    upper = np.triu_indices(X.shape[0], 1)
    if weights is None:
        return np.median(squared[upper])
    values = np.concatenate([squared[upper], np.zeros(1)])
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


def width_rule(gamma, n_features, top, spread):
    """The gamma a rule gives, from max|X| and the rule's spread of X / unit.

    top() is max|X| and spread(unit) the spread of X / unit: n_features *
    variance for "scale", the median squared distance for "median". Both are
    callables so that a Dask X is only reduced for the rules that need it.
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
    with np.errstate(over="ignore", under="ignore"):
        value = 1.0 / value_of_spread / unit / unit
    if not SMALLEST_NORMAL <= value < np.inf:
        rule = (
            "1 / (n_features * X.var())"
            if gamma == "scale"
            else "1 / (median squared distance between training points)"
        )
        raise ValueError(
            f"gamma={gamma!r} is {rule}, which leaves double precision for inputs of "
            f"magnitude {magnitude:.3g}; rescale X (StandardScaler, say) or pass a float gamma"
        )
    return value


def resolve_gamma(gamma, X, weights=None):
    """The gamma actually used.

    "median" is 1 / the median squared distance between training points,
    "scale" is scikit-learn's SVR rule 1 / (n_features * X.var()), "auto"
    is 1 / n_features. A constant X (a zero median or variance) gives 1.
    With weights, a row counts as that many repeated rows.
    """

    def spread(unit):
        if gamma == "scale":
            return X.shape[1] * _variance(X / unit, weights)
        return _median_squared_distance(X / unit, weights)

    return width_rule(gamma, X.shape[1], lambda: _largest_magnitude(X), spread)


def _kernel_matrix(kernel, X, centers, gamma, degree, coef0):
    """K(X, centers) for "rbf", "poly" or a callable, refused unless finite."""
    # Overflow is reported below as an error, not as a warning as well.
    with np.errstate(over="ignore", invalid="ignore"):
        if kernel == "rbf":
            values = rbf_kernel(X, centers, gamma=gamma)
        elif kernel == "poly":
            values = polynomial_kernel(X, centers, degree=degree, gamma=gamma, coef0=coef0)
        else:
            values = np.asarray(kernel(X, centers), dtype=np.float64)
            if values.shape != (X.shape[0], centers.shape[0]):
                raise ValueError(
                    f"kernel callable returned shape {values.shape}, expected "
                    f"{(X.shape[0], centers.shape[0])}: one column per second argument row"
                )
    return _require_finite(values)


def _require_finite(basis):
    # The engine trusts its input; a kernel that overflows (a high-degree
    # polynomial, a user callable) must stop here, not inside a factorisation.
    if not np.all(np.isfinite(basis)):
        raise ValueError(
            "the kernel produced NaN or infinite values; check gamma, degree, "
            "coef0 or the kernel callable, or rescale X (StandardScaler, say)"
        )
    return basis


def kernel_matrix(X, centers, kernel, gamma, degree, coef0):
    """Dense K(X, centers) of "rbf", "poly" or a callable."""
    return _kernel_matrix(kernel, X, centers, gamma, degree, coef0)


def kernel_diagonal(X, kernel, gamma, degree, coef0):
    """k(x, x) for every row x of X."""
    if kernel == "rbf":
        return np.ones(X.shape[0])
    if kernel == "poly":
        squares = (
            np.asarray(X.multiply(X).sum(axis=1)).ravel()
            if sparse.issparse(X)
            else np.einsum("ij,ij->i", X, X)
        )
        return (gamma * squares + coef0) ** degree
    return np.array(
        [
            _kernel_matrix(kernel, X[i : i + 1], X[i : i + 1], gamma, degree, coef0)[0, 0]
            for i in range(X.shape[0])
        ]
    )


def resolve_centers(centers, kernel, X, random_state):
    """The points the kernel columns are centred on.

    None: the training rows themselves. An int: that many training rows drawn
    uniformly without replacement (kept in their order in X). An array: the
    given points, one per row.
    """
    if centers is None:
        return X
    if kernel in ("linear", "precomputed"):
        raise ValueError(
            f'centers applies to the kernels with one column per point ("rbf", "poly" or a '
            f"callable); kernel={kernel!r} has no centres, leave centers=None"
        )
    if is_number(centers, numbers.Integral):
        if not 1 <= centers <= X.shape[0]:
            raise ValueError(
                f"centers={centers} must be between 1 and the number of training samples "
                f"({X.shape[0]})"
            )
        rows = check_random_state(random_state).choice(X.shape[0], int(centers), replace=False)
        return X[np.sort(rows)]
    if isinstance(centers, (str, bytes, bool, np.bool_)) or is_number(centers):
        raise ValueError(
            f"centers must be None, a positive int or an array of shape (n_centers, "
            f"n_features), got {centers!r}"
        )
    points = check_array(centers, dtype=np.float64, input_name="centers")
    if points.shape[1] != X.shape[1]:
        raise ValueError(f"centers has {points.shape[1]} features per row, X has {X.shape[1]}")
    return points


def training_basis(kernel, X, centers, gamma, degree, coef0, block_bytes=2**25):
    """N x K candidate matrix: columns of X ("linear", "precomputed") or K(X, centers).

    "rbf" and "poly" are written a block of rows at a time (block_bytes each)
    into column-major storage, which the engine reads in place: a row-major
    kernel would cost a second N x K copy on its way in. A callable sees the
    whole of X, as documented.
    """
    if kernel in ("linear", "precomputed"):
        if kernel == "precomputed" and X.shape[0] != X.shape[1]:
            raise ValueError(
                f"Precomputed matrix must be a square matrix. Input is a "
                f"{X.shape[0]}x{X.shape[1]} matrix."
            )
        return X
    if callable(kernel):
        return np.asfortranarray(_kernel_matrix(kernel, X, centers, gamma, degree, coef0))
    basis = np.empty((X.shape[0], centers.shape[0]), order="F")
    rows = max(1, block_bytes // (8 * centers.shape[0]))
    for start in range(0, X.shape[0], rows):
        stop = start + rows
        basis[start:stop] = _kernel_matrix(kernel, X[start:stop], centers, gamma, degree, coef0)
    if kernel == "rbf" and centers is X:
        # Every point is a centre: its distance from itself is exactly 0, which
        # a block (not the same object as the centres) would only round to.
        np.fill_diagonal(basis, 1.0)
    return basis


def basis_statistics(
    kernel, X, centers, targets, gamma, degree, coef0, block_bytes=2**25, weights=None
):
    """Sufficient statistics of the candidate basis and the targets.

    Returns (gram, basis_targets, basis_sums): B^T W B, B^T W t and B^T W 1
    for B = K(X, centers) (the columns of X for "linear" and "precomputed")
    and W the diagonal of the row weights (1 without them); t may be a
    matrix with one column per output. B is made a block of rows at a time
    (block_bytes each), so no N x K matrix is ever held; a sparse X with
    "linear" stays sparse.
    """
    if kernel == "linear" and sparse.issparse(X):
        w = np.ones(X.shape[0]) if weights is None else weights
        weighted = sparse.diags(w) @ X
        gram = np.asarray((X.T @ weighted).toarray())  # O(nnz * nnz per row)
        basis_targets = np.asarray(weighted.T @ targets)
        basis_targets = basis_targets.ravel() if targets.ndim == 1 else basis_targets
        basis_sums = np.asarray(weighted.sum(axis=0)).ravel()
    else:
        n_centers = X.shape[1] if kernel in ("linear", "precomputed") else centers.shape[0]
        gram = np.zeros((n_centers, n_centers))
        basis_targets = np.zeros((n_centers,) + targets.shape[1:])  # a column per output
        basis_sums = np.zeros(n_centers)
        rows = max(1, block_bytes // (8 * n_centers))
        for start in range(0, X.shape[0], rows):
            stop = start + rows
            if kernel in ("linear", "precomputed"):
                block = X[start:stop]
            else:
                block = _kernel_matrix(kernel, X[start:stop], centers, gamma, degree, coef0)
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


def selected_basis(kernel, X, support, support_vectors, gamma, degree, coef0):
    """n x M columns of the kept candidates, evaluated at new inputs X."""
    if kernel in ("linear", "precomputed"):
        return X[:, support]
    if support.size == 0:
        return np.zeros((X.shape[0], 0))
    return _kernel_matrix(kernel, X, support_vectors, gamma, degree, coef0)
