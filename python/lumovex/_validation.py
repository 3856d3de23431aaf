"""Checks of the estimators' settings and inputs, of the memory a fit needs,
and of what a fit or a prediction produced, each raising the error a
scikit-learn user expects with a message that says what to change.

The public methods call the checks of their settings and inputs first
(check_regressor_params, check_classifier_params, check_training_data,
check_sample_weight, check_dask_fit, ...); what can only be checked on
derived values (the candidates left, the centres against X) is checked here
too, called where those values are made.
"""

import numbers
import os

import numpy as np
from scipy import sparse
from sklearn.base import clone
from sklearn.utils.validation import check_array, check_is_fitted, validate_data

from ._kernels import CENTRE_KERNELS, GAMMA_RULES, LEARNED, has_centres, kernel_entry
from ._kernels import KERNELS as _KERNEL_TABLE
from ._numerics import SMALLEST_NORMAL

KERNELS = tuple(sorted(_KERNEL_TABLE))
SOLVERS = ("auto", "reweighted", "sequential")

_INT32_MAX = 2**31 - 1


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
        gamma in (LEARNED, *GAMMA_RULES)
        if isinstance(gamma, str)
        else is_number(gamma) and 0 < gamma < np.inf
    ):
        raise ValueError(
            f"gamma must be 'learn', 'median', 'scale', 'auto' or a positive finite float, "
            f"got {gamma!r}"
        )
    if not is_number(degree, numbers.Integral) or degree < 0:
        raise ValueError(f"degree must be a non-negative integer, got {degree!r}")
    if not is_number(coef0) or not np.isfinite(coef0):
        raise ValueError(f"coef0 must be a finite real number, got {coef0!r}")


def _quoted(names):
    return ", ".join(f'"{name}"' for name in names)


def check_common_params(estimator):
    """The settings both estimators have."""
    check_kernel_params(estimator.kernel, estimator.gamma, estimator.degree, estimator.coef0)
    max_iter = estimator.max_iter
    if not is_number(max_iter, numbers.Integral) or not 0 <= max_iter <= _INT32_MAX:
        raise ValueError(f"max_iter must be an integer in [0, {_INT32_MAX}], got {max_iter!r}")
    if not (is_number(estimator.tol) and 0 <= estimator.tol < np.inf):
        raise ValueError(f"tol must be a finite number >= 0 (0: off), got {estimator.tol!r}")
    for name in ("use_bias", "prioritize_addition", "prioritize_deletion"):
        check_bool(name, getattr(estimator, name))
    verbosity(estimator.verbose)


def check_regressor_params(estimator):
    """Every setting of a regressor: the common ones, then the noise."""
    check_common_params(estimator)
    check_bool("fixed_noise", estimator.fixed_noise)
    noise = estimator.noise_std
    if noise is not None and not (is_number(noise) and 0 < noise < np.inf):
        raise ValueError(f"noise_std must be positive and finite, or None; got {noise!r}")
    if estimator.fixed_noise and noise is None:
        raise ValueError("noise_std must be set when fixed_noise is true")


def check_laplace_params(estimator):
    """The settings of a fit whose posterior is a Laplace approximation."""
    check_common_params(estimator)
    if estimator.gamma == LEARNED:
        # Its runs do not centre their columns, and smooth learned widths
        # stall them: on digits, 1 function kept and accuracy 0.08.
        raise ValueError(
            f'{type(estimator).__name__}: gamma="learn" is the Gaussian regressor\'s; this '
            f'estimator takes a float, "median", "scale" or "auto"'
        )


def check_classifier_params(estimator, sample_weight):
    """Every setting of a classifier fit; whether the fit is weighted."""
    check_laplace_params(estimator)
    if estimator.solver not in SOLVERS:
        raise ValueError(
            f"solver must be one of {', '.join(map(repr, SOLVERS))}; got {estimator.solver!r}"
        )
    weighted = sample_weight is not None or estimator.class_weight is not None
    if not weighted:
        return False
    owner = type(estimator).__name__
    if estimator.solver == "sequential":
        raise ValueError(
            f"{owner}: solver='sequential' has no row weights; use "
            f"solver='reweighted' (or 'auto') with sample_weight or class_weight"
        )
    if estimator.max_iter == 0:
        raise ValueError(
            f"{owner}: a weighted fit runs the reweighted solver, which "
            f"needs max_iter >= 1; got max_iter=0"
        )
    class_weight = estimator.class_weight
    if not (
        class_weight is None
        or isinstance(class_weight, dict)
        or (isinstance(class_weight, str) and class_weight == "balanced")
    ):
        raise ValueError(f"class_weight must be None, 'balanced' or a dict; got {class_weight!r}")
    if isinstance(class_weight, dict):
        # NaN or negative weights would be read as 0 (the class's rows left
        # out) and inf reach the engine: refused here, naming the setting.
        unusable = {
            label: weight
            for label, weight in class_weight.items()
            if not (is_number(weight) and 0 <= weight < np.inf)
        }
        if unusable:
            raise ValueError(
                f"{owner}: class_weight must map labels to finite weights >= 0; got {unusable!r}"
            )
    return True


def check_training_data(estimator, X, y, min_samples=2, **check_params):
    """scikit-learn's validation for fit, keeping what it learns about X aside.

    Returns X, y and what validate_data learnt: it records n_features_in_
    (and feature_names_in_) on the estimator it is given, so a parameter
    copy takes them here, and the fit writes them with the rest of its
    state. A precomputed kernel matrix is made dense and must be square.
    """
    probe = clone(estimator)
    X, y = validate_data(
        probe,
        X,
        y,
        dtype=np.float64,
        ensure_min_samples=min_samples,
        accept_sparse="csr",
        **check_params,
    )
    if kernel_entry(estimator.kernel).columns == "training point":
        if sparse.issparse(X):
            X = X.toarray()
        check_square_kernel(X)
    if y.ndim == 2 and y.shape[1] == 0:
        raise ValueError(f"{type(estimator).__name__}: y has no output column")
    seen = {
        name: getattr(probe, name)
        for name in ("n_features_in_", "feature_names_in_")
        if hasattr(probe, name)
    }
    return X, y, seen


def check_first_batch(estimator, X):
    """The first partial_fit batch: the model of the batches so far needs 2 samples, as fit's."""
    if X.shape[0] < 2:
        raise ValueError(
            f"{type(estimator).__name__}: partial_fit fits the model on every batch so far, "
            f"which needs at least 2 samples as fit does; the first batch has {X.shape[0]} "
            f"(a later batch may hold a single row)"
        )


def check_batch_data(estimator, X, y):
    """A later partial_fit batch: the features of the first, real targets."""
    return validate_data(estimator, X, y, dtype=np.float64, reset=False, y_numeric=True)


def check_prediction_data(estimator, X):
    """X for a prediction of a fitted estimator: float64, or float32 made float64."""
    check_is_fitted(estimator)
    X = validate_data(
        estimator, X, dtype=(np.float64, np.float32), accept_sparse="csr", reset=False
    )
    return X.astype(np.float64) if X.dtype == np.float32 else X


def check_sample_weight(sample_weight, X):
    """Non-negative finite weights, one per row of X, as a float64 array of their own.

    None weighs every row 1 and a number every row that number; anything
    else array-like (a list, a pandas Series) must hold one weight per row.
    """
    n_samples = X.shape[0]
    if sample_weight is None or is_number(sample_weight):
        weights = np.full(n_samples, 1.0 if sample_weight is None else float(sample_weight))
    else:
        weights = check_array(
            sample_weight,
            ensure_2d=False,
            dtype=np.float64,
            order="C",
            copy=True,
            ensure_min_samples=0,
            input_name="sample_weight",
        )
        if weights.shape != (n_samples,):
            raise ValueError(f"sample_weight.shape == {weights.shape}, expected {(n_samples,)}!")
    if not np.all(np.isfinite(weights)):
        raise ValueError("Input sample_weight contains NaN or infinity.")
    if np.any(weights < 0):
        raise ValueError("Negative values in data passed to `sample_weight`")
    if n_samples and not np.any(weights):
        raise ValueError("Sample weights must contain at least one non-zero number.")
    return weights


def check_weighted_rows(estimator, rows):
    """The rows of positive weight of a regressor's fit: at least 2."""
    if rows.size < 2:
        raise ValueError(
            f"{type(estimator).__name__}: sample_weight leaves {rows.size} sample(s) of "
            f"positive weight; at least 2 are needed"
        )


def check_classes(estimator, classes):
    """The classes of a classifier's labels: at least 2."""
    if classes.size < 2:
        raise ValueError(
            f"{type(estimator).__name__} needs samples of at least 2 classes, "
            f"but the data contains only one class: {classes[0]!r}"
        )


def check_counts(estimator, y):
    """Poisson targets: finite counts >= 0, which are all the model gives a probability."""
    if y.ndim != 1:
        raise ValueError(f"{type(estimator).__name__}: y must be 1-D counts; got shape {y.shape}")
    if np.any(y < 0):
        raise ValueError(f"{type(estimator).__name__}: counts must be >= 0; got {y.min():.6g}")


def check_some_count(estimator, y):
    """The counts of positive weight: at least one above 0."""
    if not np.any(y > 0):
        # The likelihood then rises without end as the log-rate falls: its
        # mode sits where only the bias's vanishing prior holds it, with a
        # Laplace variance that overflows every prediction.
        raise ValueError(
            f"{type(estimator).__name__}: every count (of positive weight) is 0, which "
            f"leaves the rate no scale: its log goes to -inf; fit at least one positive count"
        )


def check_weighted_classes(estimator, rows, kept):
    """The classes left on the rows of positive weight: at least 2."""
    if kept.size < 2:
        raise ValueError(
            f"{type(estimator).__name__}: the weights leave {rows.size} sample(s) of positive "
            f"weight, of {kept.size} class(es); at least 2 classes are needed"
        )


def weight_count(estimator, total):
    """The observations the engine counts for weights summing to total: total itself.

    With the noise fixed the count enters only the constant of the
    evidence, which the regressor corrects; a learned noise is estimated
    from it and needs at least one observation.
    """
    if not (0.0 < total < np.inf and (estimator.fixed_noise or total >= 1.0)):
        raise ValueError(
            f"{type(estimator).__name__}: sample_weight sums to {total:.3g}; a weight counts "
            f"as that many repeated rows, and a learned noise needs at least 1 observation "
            f"(and every fit a finite sum); rescale the weights, or fix the noise "
            f"(fixed_noise=True with noise_std)"
        )
    return total


def check_candidates_left(estimator, n_candidates, use_bias):
    if n_candidates == 0 and not use_bias:
        raise ValueError(
            f"{type(estimator).__name__}: every candidate basis function is zero (all-zero "
            f"features or kernel columns), so a model without a bias has nothing to fit; "
            f"set use_bias=True or pass features that vary"
        )


def check_dask_fit(estimator, sample_weight):
    """A fit on a Dask X: no row weights."""
    if sample_weight is not None:
        raise ValueError(
            f"{type(estimator).__name__}: sample_weight is not supported with a Dask X; "
            "fit on in-memory arrays to weight the rows"
        )


def check_statistics_design(estimator, n_rows, centers):
    """A regressor fitted from the statistics of a Dask X: kernel columns on given centres."""
    owner = type(estimator).__name__
    if not has_centres(estimator.kernel):
        raise ValueError(
            f"{owner}: a Dask X is fitted from the statistics of kernel columns on "
            f"centres, which kernel={estimator.kernel!r} does not have; compute X into memory "
            f"first (X.compute())"
        )
    if centers is None:
        raise ValueError(
            f"{owner}: a Dask X of {n_rows} rows needs centers=<int> or an array of centres "
            f"(centers=None takes every row of so few, and a Dask fit needs drawn centres); "
            f"compute X into memory first (X.compute())"
        )


def check_dask_rows(owner, X, y=None, labels=False):
    """A Dask X (and y, a Dask or NumPy array, for a fit) as the fits and predictions take them.

    y holds real targets, or with labels set a classifier's labels of any kind.
    """
    if X.ndim != 2:
        raise ValueError(f"{owner}: a Dask X must be 2D, got {X.ndim} dimensions")
    if y is None:
        return
    if X.shape[0] < 2:
        # As scikit-learn says it for in-memory arrays.
        raise ValueError(
            f"Found array with {X.shape[0]} sample(s) (shape={X.shape}) while a minimum of 2 "
            f"is required by {owner}."
        )
    if y.ndim != 1 or y.shape[0] != X.shape[0]:
        raise ValueError(
            f"{owner}: y must be 1D with one {'label' if labels else 'target'} per row of X, "
            f"got shape {y.shape} for X of shape {X.shape}"
        )
    if not labels and y.dtype.kind not in "biuf":
        raise ValueError(f"{owner}: y must hold real numbers, got dtype {y.dtype}")
    return y


def check_finite_chunk(block, name):
    """One row chunk of a Dask input, where it lives: finite float64 values."""
    block = np.asarray(block, dtype=np.float64)
    if not np.all(np.isfinite(block)):
        raise ValueError(f"Input {name} contains NaN or infinity.")
    return block


def check_dask_prediction(estimator):
    """A prediction on a Dask X: a model of one output."""
    if np.ndim(getattr(estimator, "intercept_", 0.0)) == 1:
        raise ValueError(
            f"{type(estimator).__name__}: a model of several outputs predicts NumPy arrays; "
            f"compute X first"
        )


def check_partial_fit_design(estimator):
    """Settings whose basis does not depend on the data, which partial_fit needs.

    Raises AttributeError: for other settings the estimator has no
    partial_fit (hasattr is False), and the message says why.
    """
    owner = type(estimator).__name__
    if estimator.centers is None and has_centres(estimator.kernel):
        raise AttributeError(
            f"{owner} has no partial_fit with centers=None: it needs centres fixed by the first "
            f"batch, centers=<int> (drawn from the first batch) or an array of centres; "
            f"centers=None takes every training row, which each later batch would add to"
        )
    if not has_centres(estimator.kernel) or estimator.gamma in (LEARNED, "scale", "median"):
        raise AttributeError(
            f"{owner} has no partial_fit with kernel={estimator.kernel!r}, "
            f"gamma={estimator.gamma!r}: it needs a kernel with centres and a gamma that does "
            f'not depend on the data (a float or "auto"), since the basis is fixed by the '
            f"first batch"
        )


def check_same_basis(estimator, basis_params):
    """Refuse a change of the basis settings since the first partial_fit call."""
    for name, first in basis_params.items():
        now = getattr(estimator, name)
        if name == "centers":
            same = np.shape(now) == np.shape(first) and np.array_equal(now, first)
            change = "to other centres"
        else:
            same = bool(now == first)
            change = f"from {first!r} to {now!r}"
        if not same:
            raise ValueError(
                f"{type(estimator).__name__}: {name} changed {change} since the first "
                f"partial_fit call; the summed batches are statistics of the first call's "
                f"basis. Call fit to start over with the new setting, or set it back"
            )


def check_augment(estimator, has_training_data, min_ratio):
    """predict(augment=True) of a fitted regressor: one output, centres, the training rows."""
    if np.ndim(estimator.intercept_) == 1:
        raise ValueError("augment=True is for a model of one output (a 1-D y)")
    kernel = estimator._design_params.kernel
    if not has_centres(kernel):
        raise ValueError(
            f"augment=True needs a kernel with one candidate per training point and the "
            f"training inputs ({', '.join(CENTRE_KERNELS)} or a callable), not kernel={kernel!r}"
        )
    if not has_training_data:
        raise ValueError(
            "augment=True needs the training data, which fits from sufficient statistics "
            "do not keep (partial_fit, a Dask array, or at least "
            f"{min_ratio} times more samples than centres); fit on a NumPy "
            "array with more centres"
        )


def check_centers(centers, kernel, X):
    """The centers setting checked against X: None, an int or an array of points."""
    if centers is None:
        return None
    if not has_centres(kernel):
        raise ValueError(
            f"centers applies to the kernels with one column per point ({_quoted(CENTRE_KERNELS)} "
            f"or a callable); kernel={kernel!r} has no centres, leave centers=None"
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


# The default kernel cache of a classifier fit, as a share of the available
# memory: a sixth holds the 1,000,000 x 500 kernel values of
# benchmarks/bench_rows.py (3.7 GiB) on a machine with 22 GiB available, and
# leaves a 10,000,000-row fit within 4 GiB beyond its data.
CACHE_SHARE = 1 / 6


def kernel_cache_bytes(estimator, n_rows, n_columns, workers=1):
    """Bytes of kernel values each run of a classifier fit keeps between passes.

    At most the whole n_rows x n_columns matrix; cache_size MiB, or
    CACHE_SHARE of the available memory when it is None. workers runs each
    keep theirs: more than the available memory in all is refused.
    """
    owner = type(estimator).__name__
    size = estimator.cache_size
    if size is not None and not (is_number(size) and 0 <= size < np.inf):
        raise ValueError(f"{owner}: cache_size must be None or a number of MiB >= 0; got {size!r}")
    available = _available_memory()
    if size is None:
        wanted = 0 if available is None else CACHE_SHARE * available
    else:
        wanted = size * 2**20
    wanted = int(min(wanted, 8 * n_rows * n_columns))
    if available is not None and wanted * workers > available:
        raise MemoryError(
            f"{owner}: cache_size keeps {_bytes(wanted)} of kernel values in each of "
            f"{workers} run(s), more than the {_bytes(available)} of available memory; "
            f"pass a smaller cache_size (MiB)"
        )
    return wanted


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
