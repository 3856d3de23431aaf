"""Candidate bases for the estimators: one column per training point or feature.

The engine only ever sees a design matrix. These helpers build it from the
estimator's kernel settings at fit time, and rebuild the few columns the fit
kept at prediction time.
"""

import numbers

import numpy as np
from sklearn.metrics.pairwise import polynomial_kernel, rbf_kernel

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


def training_basis(kernel, X, gamma, degree, coef0):
    """N x K candidate matrix: columns of X ("linear", "precomputed") or K(X, X)."""
    if kernel in ("linear", "precomputed"):
        if kernel == "precomputed" and X.shape[0] != X.shape[1]:
            raise ValueError(
                f"Precomputed matrix must be a square matrix. Input is a "
                f"{X.shape[0]}x{X.shape[1]} matrix.")
        return X
    return _kernel_matrix(kernel, X, X, gamma, degree, coef0)


def selected_basis(kernel, X, support, support_vectors, gamma, degree, coef0):
    """n x M columns of the kept candidates, evaluated at new inputs X."""
    if kernel in ("linear", "precomputed"):
        return X[:, support]
    if support.size == 0:
        return np.zeros((X.shape[0], 0))
    return _kernel_matrix(kernel, X, support_vectors, gamma, degree, coef0)
