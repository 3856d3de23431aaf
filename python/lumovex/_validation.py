"""Checks of the estimators' settings, of the memory a fit needs, and of what
a fit or a prediction produced, each raising the error a scikit-learn user
expects with a message that says what to change."""

import numbers
import os

import numpy as np
from sklearn.utils.validation import check_array

from ._kernels import CENTRE_KERNELS, GAMMA_RULES, has_centres
from ._kernels import KERNELS as _KERNEL_TABLE
from ._numerics import SMALLEST_NORMAL

KERNELS = tuple(sorted(_KERNEL_TABLE))


def is_number(value, kind=numbers.Real):
    """A real (or, with kind=numbers.Integral, integer) number that is not a bool."""
    return isinstance(value, kind) and not isinstance(value, (bool, np.bool_))


def check_bool(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be a bool, got {value!r}")


def verbosity(value):
    """The verbose level as an int: a bool or a non-negative integer, as scikit-learn takes."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Integral) and value >= 0:
        return int(value)
    raise ValueError(f"verbose must be a bool or a non-negative integer, got {value!r}")


def check_kernel_params(kernel, gamma, degree, coef0):
    """Raise the error a scikit-learn user expects for an unusable setting."""
    if not callable(kernel) and not (isinstance(kernel, str) and kernel in KERNELS):
        raise ValueError(f"kernel must be one of {KERNELS} or a callable, got {kernel!r}")
    if not (
        gamma in GAMMA_RULES if isinstance(gamma, str) else is_number(gamma) and 0 < gamma < np.inf
    ):
        raise ValueError(
            f"gamma must be 'median', 'scale', 'auto' or a positive finite float, got {gamma!r}"
        )
    if not is_number(degree, numbers.Integral) or degree < 0:
        raise ValueError(f"degree must be a non-negative integer, got {degree!r}")
    if not is_number(coef0) or not np.isfinite(coef0):
        raise ValueError(f"coef0 must be a finite real number, got {coef0!r}")


def check_centers(centers, kernel, X):
    """The centers setting checked against X: None, an int or an array of points."""
    if centers is None:
        return None
    if not has_centres(kernel):
        raise ValueError(
            f"centers applies to the kernels with one column per point ({CENTRE_KERNELS} or "
            f"a callable); kernel={kernel!r} has no centres, leave centers=None"
        )
    if is_number(centers, numbers.Integral):
        if not 1 <= centers <= X.shape[0]:
            raise ValueError(
                f"centers={centers} must be between 1 and the number of training samples "
                f"({X.shape[0]})"
            )
        return int(centers)
    if isinstance(centers, (str, bytes, bool, np.bool_)) or is_number(centers):
        raise ValueError(
            f"centers must be None, a positive int or an array of shape (n_centers, "
            f"n_features), got {centers!r}"
        )
    points = check_array(centers, dtype=np.float64, input_name="centers")
    if points.shape[1] != X.shape[1]:
        raise ValueError(f"centers has {points.shape[1]} features per row, X has {X.shape[1]}")
    return points


def check_square_kernel(X):
    """A precomputed kernel matrix for fit: K(X_train, X_train), square."""
    if X.shape[0] != X.shape[1]:
        raise ValueError(
            f"Precomputed matrix must be a square matrix. Input is a "
            f"{X.shape[0]}x{X.shape[1]} matrix."
        )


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


CENTERS_REMEDY = (
    "pass centers=<int> (say, a few hundred to a few thousand) to use fewer candidate centres"
)


def check_basis_memory(owner, n_rows, n_columns, blocks=2, what="candidate basis", remedy=None):
    """Refuse a fit whose blocks of n_rows x n_columns float64 values exceed the available memory.

    blocks counts the copies of that size a fit holds at its peak: 2 for a
    candidate basis the engine copies once more. Beyond the available memory
    the fit would swap or be killed rather than fail.
    """
    size = 8 * n_rows * n_columns
    available = _available_memory()
    if available is not None and size * blocks > available:
        raise MemoryError(
            f"{owner}: the {what} of {n_rows} x {n_columns} float64 values "
            f"({_bytes(size)}) is held {blocks} times at the fit's peak, "
            f"{_bytes(size * blocks)}, more than the {_bytes(available)} of available memory; "
            f"{remedy or CENTERS_REMEDY}"
        )


def _bytes(count):
    return f"{count / 2**30:.1f} GiB" if count >= 2**30 else f"{count / 2**20:.2f} MiB"


def check_posterior(estimator, run, regression=False):
    """Refuse a posterior that double precision could not hold.

    The engine has no numeric guards; inputs of extreme magnitude (features
    near 1e-300 or 1e+300, say) give weights, precisions or variances that
    over- or underflow on the caller's scale. Such a model would predict
    NaN, inf or a variance of zero, so it is an error here, not a result.
    A regression's noise precision run.beta must be representable too.
    """
    values = [run.coef, run.alpha, run.sigma, run.trace, np.array([run.intercept])]
    usable = all(np.all(np.isfinite(v)) for v in values)
    # Every kept weight has a proper prior and a positive posterior variance.
    usable = usable and np.all(run.alpha >= SMALLEST_NORMAL)
    usable = usable and np.all(np.diag(run.sigma) >= SMALLEST_NORMAL)
    if regression:
        usable = usable and SMALLEST_NORMAL <= run.beta < np.inf
    if not usable:
        culprits, advice = "the features or kernel values", "rescale X (StandardScaler, say)"
        if regression:
            culprits += " or the targets"
            advice += " or y"
        raise ValueError(
            f"{type(estimator).__name__}: the fitted posterior is not representable in double "
            f"precision (non-finite or zero weights, precisions or variances): {culprits} "
            f"are too extreme in magnitude; {advice}"
        )


def check_finite_output(estimator, values):
    if not np.all(np.isfinite(values)):
        raise ValueError(
            f"{type(estimator).__name__}: the prediction overflowed; X lies too far outside "
            f"the scale of the training data for double precision"
        )
    return values
