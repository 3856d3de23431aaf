"""Candidate bases for the estimators: one column per centre or feature.

The engine only ever sees a design matrix. These helpers build it from the
estimator's kernel settings at fit time, and rebuild the few columns the fit
kept at prediction time.
"""

import numbers
import os

import numpy as np
from sklearn.metrics.pairwise import polynomial_kernel, rbf_kernel
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array

KERNELS = ("linear", "poly", "precomputed", "rbf")

# The smallest positive double with full precision: below it a variance or
# precision has lost its digits, or is about to become 0.
SMALLEST_NORMAL = np.finfo(np.float64).tiny


def is_number(value, kind=numbers.Real):
    """A real (or, with kind=numbers.Integral, integer) number that is not a bool."""
    return isinstance(value, kind) and not isinstance(value, (bool, np.bool_))


def power_of_two_unit(top):
    """2**k with top / 2**k in [1, 2), for top > 0.

    Dividing by a power of two is exact, and values scaled to at most 2 leave
    room for sums and squares that neither overflow nor underflow.
    """
    return np.ldexp(1.0, int(np.frexp(top)[1]) - 1)


def check_kernel_params(kernel, gamma, degree, coef0):
    """Raise the error a scikit-learn user expects for an unusable setting."""
    if not callable(kernel) and not (isinstance(kernel, str) and kernel in KERNELS):
        raise ValueError(
            f"kernel must be one of {KERNELS} or a callable, got {kernel!r}")
    if not (gamma in ("scale", "auto") if isinstance(gamma, str)
            else is_number(gamma) and 0 < gamma < np.inf):
        raise ValueError(
            f"gamma must be 'scale', 'auto' or a positive finite float, got {gamma!r}")
    if not is_number(degree, numbers.Integral) or degree < 0:
        raise ValueError(f"degree must be a non-negative integer, got {degree!r}")
    if not is_number(coef0) or not np.isfinite(coef0):
        raise ValueError(f"coef0 must be a finite real number, got {coef0!r}")


def resolve_gamma(gamma, X):
    """The gamma actually used; "scale" is scikit-learn's SVR rule."""
    if gamma == "auto":
        return 1.0 / X.shape[1]
    if gamma != "scale":
        return float(gamma)
    top = np.max(np.abs(X))
    if top == 0:
        return 1.0
    # For ordinary inputs this is X.var() bit for bit; for tiny or huge inputs
    # it tells a constant X (gamma 1, as SVR) from a variance that merely
    # under- or overflows.
    unit = power_of_two_unit(top)
    spread = (X / unit).var()
    if spread == 0:
        return 1.0
    with np.errstate(over="ignore", under="ignore"):
        value = 1.0 / (X.shape[1] * spread) / unit / unit
    if not SMALLEST_NORMAL <= value < np.inf:
        raise ValueError(
            f"gamma='scale' is 1 / (n_features * X.var()), which leaves double precision "
            f"for inputs of magnitude {top:.3g}; rescale X (StandardScaler, say) or pass a "
            f"float gamma")
    return value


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
                    f"{(X.shape[0], centers.shape[0])}: one column per second argument row")
    return _require_finite(values)


def _require_finite(basis):
    # The engine trusts its input; a kernel that overflows (a high-degree
    # polynomial, a user callable) must stop here, not inside a factorisation.
    if not np.all(np.isfinite(basis)):
        raise ValueError("the kernel produced NaN or infinite values; check gamma, degree, "
                         "coef0 or the kernel callable, or rescale X (StandardScaler, say)")
    return basis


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
            f"centers applies to the kernels with one column per point (\"rbf\", \"poly\" or a "
            f"callable); kernel={kernel!r} has no centres, leave centers=None")
    if is_number(centers, numbers.Integral):
        if not 1 <= centers <= X.shape[0]:
            raise ValueError(
                f"centers={centers} must be between 1 and the number of training samples "
                f"({X.shape[0]})")
        rows = check_random_state(random_state).choice(X.shape[0], int(centers), replace=False)
        return X[np.sort(rows)]
    if isinstance(centers, (str, bytes, bool, np.bool_)) or is_number(centers):
        raise ValueError(
            f"centers must be None, a positive int or an array of shape (n_centers, "
            f"n_features), got {centers!r}")
    points = check_array(centers, dtype=np.float64, input_name="centers")
    if points.shape[1] != X.shape[1]:
        raise ValueError(
            f"centers has {points.shape[1]} features per row, X has {X.shape[1]}")
    return points


def _available_memory():
    """Bytes the system can still hand out without swapping, or None if unknown."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def check_basis_memory(owner, n_rows, n_columns):
    """Refuse a candidate matrix larger than half the available memory.

    The engine copies the matrix once more, so beyond that the fit would
    swap or be killed rather than fail.
    """
    needed = 8 * n_rows * n_columns
    available = _available_memory()
    if available is not None and needed > available / 2:
        raise MemoryError(
            f"{owner}: the candidate basis of {n_rows} x {n_columns} float64 values needs "
            f"{needed / 2**30:.1f} GiB, more than half of the {available / 2**30:.1f} GiB of "
            f"available memory; pass centers=<int> (say, a few hundred to a few thousand) "
            f"to use fewer candidate centres")


def training_basis(kernel, X, centers, gamma, degree, coef0):
    """N x K candidate matrix: columns of X ("linear", "precomputed") or K(X, centers)."""
    if kernel in ("linear", "precomputed"):
        if kernel == "precomputed" and X.shape[0] != X.shape[1]:
            raise ValueError(
                f"Precomputed matrix must be a square matrix. Input is a "
                f"{X.shape[0]}x{X.shape[1]} matrix.")
        return X
    return _kernel_matrix(kernel, X, centers, gamma, degree, coef0)


def basis_statistics(kernel, X, centers, targets, gamma, degree, coef0, block_bytes=2**25):
    """Sufficient statistics of the basis K(X, centers) and the targets.

    Returns (gram, basis_targets, basis_sums): B^T B, B^T t and B^T 1 for
    B = K(X, centers). B is made a block of rows at a time (block_bytes
    each), so no N x K matrix is ever held.
    """
    n_centers = centers.shape[0]
    gram = np.zeros((n_centers, n_centers))
    basis_targets = np.zeros(n_centers)
    basis_sums = np.zeros(n_centers)
    rows = max(1, block_bytes // (8 * n_centers))
    for start in range(0, X.shape[0], rows):
        block = _kernel_matrix(kernel, X[start:start + rows], centers, gamma, degree, coef0)
        gram += block.T @ block  # O(rows * K^2)
        basis_targets += block.T @ targets[start:start + rows]
        basis_sums += block.sum(axis=0)
    if not np.all(np.isfinite(gram)):
        raise ValueError("the kernel values are too large for their sums of squares to stay "
                         "finite; check gamma, degree, coef0 or the kernel callable, or rescale "
                         "X (StandardScaler, say)")
    return gram, basis_targets, basis_sums


def selected_basis(kernel, X, support, support_vectors, gamma, degree, coef0):
    """n x M columns of the kept candidates, evaluated at new inputs X."""
    if kernel in ("linear", "precomputed"):
        return X[:, support]
    if support.size == 0:
        return np.zeros((X.shape[0], 0))
    return _kernel_matrix(kernel, X, support_vectors, gamma, degree, coef0)
