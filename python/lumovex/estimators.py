"""scikit-learn estimators on top of the LumoVex engine.

`LumoVexRegressor` and `LumoVexClassifier` turn inputs into a candidate basis
(a kernel column per training point, or the input features themselves), let
the engine keep the few columns that maximise the marginal likelihood, and
predict with the posterior of those columns' weights.
"""

import numbers
import time
import warnings
from typing import Callable, NamedTuple, Optional, Union

import numpy as np
from joblib import Parallel, delayed
from scipy import sparse
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from _lumovex_bindings import Likelihood, LumoVex

from . import _dask
from ._kernels import (SMALLEST_NORMAL, basis_statistics, check_basis_memory,
                       check_kernel_params, is_number, kernel_diagonal, kernel_matrix,
                       power_of_two_unit, resolve_centers, resolve_gamma, selected_basis,
                       training_basis)

__all__ = ["LumoVexClassifier", "LumoVexRegressor"]

_INT32_MAX = 2**31 - 1


class _DesignParams(NamedTuple):
    """How a fit built its basis, kept so later parameter changes cannot alter it."""

    kernel: Union[str, Callable]
    gamma: Optional[float]  # resolved from "scale" or "auto"; None without one
    degree: int
    coef0: float
    use_bias: bool


# Names of the engine's action codes, for progress lines.
_ACTIONS = {0: "none", 1: "re-estimate", 2: "add", 3: "delete", 4: "stop", 5: "noise",
            6: "skip aligned"}


class _Progress:
    """Prints one line per reported iteration to Python's sys.stdout.

    Called by the engine after every iteration with its report. Python's
    stream, unlike the engine's own C-level output, reaches notebooks and
    redirections. Plain data only, so joblib can ship it to a worker.
    """

    def __init__(self, name, every, n_bias, shift=0.0, noise_scale=None):
        self.name = name
        self.every = every
        self.n_bias = n_bias            # the bias is no kept point
        self.shift = shift              # log evidence of the standardised targets -> of y
        self.noise_scale = noise_scale  # standardised noise std -> units of y (regression)
        self.start = None

    def begin(self):
        self.start = time.perf_counter()

    def kept(self, n_relevant):
        return int(n_relevant) - self.n_bias

    def __call__(self, report):
        done = report["iteration"] + 1  # the engine counts from 0
        if done % self.every:
            return
        line = (f"{self.name}: iteration {done}, "
                f"{_ACTIONS.get(report['action'], report['action'])}, "
                f"{self.kept(report['n_relevant'])} kept, log evidence "
                f"{report['log_marginal_likelihood'] + self.shift:.6g}")
        if self.noise_scale is not None:
            line += f", noise std {self.noise_scale / np.sqrt(report['beta']):.4g}"
        print(f"{line}, {time.perf_counter() - self.start:.2f} s", flush=True)

    def summary(self, run, log_evidence):
        how = ("converged" if run["converged"] else "stopped at max_iter") + \
              f" after {run['n_iter']} iterations"
        print(f"{self.name}: {how}, {run['support'].size} kept, log evidence "
              f"{log_evidence:.6g}, {run['seconds']:.2f} s", flush=True)


class _Statistics(NamedTuple):
    """Sufficient statistics of a candidate matrix B and targets t, in the
    engine's argument names."""

    gram: np.ndarray  # B^T B
    basis_targets: np.ndarray  # B^T t
    targets_sum_squares: float
    targets_sum: float
    n_samples: int
    basis_sums: np.ndarray  # B^T 1

    @property
    def shape(self):
        """The shape of B."""
        return self.n_samples, self.gram.shape[0]


# The regressor fits from sufficient statistics once there are this many
# times more samples than candidates. Forming B^T B costs N K^2 / 2
# multiply-adds and its square root about 10 K^3, once; the engine then
# works on K + 2 rows instead of N. benchmarks/bench_statistics.py, 1000
# iterations: at K = 1000 the paths are even at N = 2K and the statistics
# are 1.4x faster at N = 4K and 4.5x at N = 16K. Above the ratio no N x K
# matrix is held at all.
_STATISTICS_MIN_RATIO = 4


def _run_engine(likelihood, settings, basis, targets, progress=None):
    # Module level so joblib can ship it, with its plain arguments, to worker
    # processes; the engine object itself is built where it runs.
    engine = LumoVex(likelihood=likelihood, **settings)
    start = time.perf_counter()
    if progress is not None:
        progress.begin()
    if isinstance(basis, _Statistics):
        out = engine.inference_from_statistics(**basis._asdict(), callback=progress)
    else:
        out = engine.inference(basis=basis, targets=targets, callback=progress)
    out["seconds"] = time.perf_counter() - start
    return out


def _split_result(out, n_columns):
    """Separate the kernel/feature columns from the bias column of one run."""
    index = out["relevant_idx"]
    # The engine reports ascending column indices and the bias is column
    # n_columns, so it comes last: sigma reads [coef..., intercept].
    is_column = index < n_columns
    bias = out["mean"][~is_column]
    return {
        "support": index[is_column],
        "coef": out["mean"][is_column],
        "intercept": float(bias[0]) if bias.size else 0.0,
        "alpha": out["alpha"][is_column],
        "sigma": np.ascontiguousarray(out["covariance"]),
        "n_iter": int(out["n_iter"]),
        "converged": int(out["status"]) == 0,
        "trace": out["log_marginal_likelihood_trace"],
        "seconds": out.get("seconds", 0.0),
    }


def _nonzero_columns(basis):
    """The candidate columns that are not all zero, and their indices.

    A zero column can never explain anything; the engine scores it 0/0 and
    would start from it without a bias when every inner product is zero,
    which leaves a NaN posterior. Leaving it out changes nothing else.
    """
    keep = np.flatnonzero(np.any(basis != 0, axis=0))
    if keep.size == basis.shape[1]:
        return basis, keep
    return np.ascontiguousarray(basis[:, keep]), keep


def _check_posterior(estimator, run, beta=None):
    """Refuse a posterior that double precision could not hold.

    The engine has no numeric guards; inputs of extreme magnitude (features
    near 1e-300 or 1e+300, say) give weights, precisions or variances that
    over- or underflow on the caller's scale. Such a model would predict
    NaN, inf or a variance of zero, so it is an error here, not a result.
    """
    values = [run["coef"], run["alpha"], run["sigma"], run["trace"],
              np.array([run["intercept"]])]
    usable = all(np.all(np.isfinite(v)) for v in values)
    # Every kept weight has a proper prior and a positive posterior variance.
    usable = usable and np.all(run["alpha"] >= SMALLEST_NORMAL)
    usable = usable and np.all(np.diag(run["sigma"]) >= SMALLEST_NORMAL)
    if beta is not None:
        usable = usable and SMALLEST_NORMAL <= beta < np.inf
    if not usable:
        culprits, advice = "the features or kernel values", "rescale X (StandardScaler, say)"
        if beta is not None:
            culprits += " or the targets"
            advice += " or y"
        raise ValueError(
            f"{type(estimator).__name__}: the fitted posterior is not representable in double "
            f"precision (non-finite or zero weights, precisions or variances): {culprits} "
            f"are too extreme in magnitude; {advice}")


def _check_finite_output(estimator, values):
    if not np.all(np.isfinite(values)):
        raise ValueError(
            f"{type(estimator).__name__}: the prediction overflowed; X lies too far outside "
            f"the scale of the training data for double precision")
    return values


def _target_scaling(y, use_bias, weights=None):
    """(offset, scale, standardised targets) with y = offset + scale * targets.

    The offset is the (weighted) mean of y with a bias (a model without one
    cannot absorb it) and 0 otherwise; the scale is the (weighted) root mean
    square of y - offset, so integer weights give the values of repeated
    rows. Targets that the bias (or, without one, the zero function)
    fits exactly give scale 0 and no standardised targets.
    """
    top = np.max(np.abs(y))
    if top == 0:
        return 0.0, 0.0, None
    if use_bias and np.all(y == y[0]):
        return float(y[0]), 0.0, None
    # Neither the mean nor the squares of y / unit can overflow or underflow,
    # and scaling y by a power of two therefore scales every fitted value
    # exactly.
    unit = power_of_two_unit(top)
    z = y / unit
    centre = np.average(z, weights=weights) if use_bias else 0.0
    residual = z - centre
    spread = np.sqrt(np.average(residual * residual, weights=weights))
    return float(unit * centre), float(unit * spread), residual / spread


def _check_bool(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be a bool, got {value!r}")


def _verbosity(value):
    """The verbose level as an int: a bool or a non-negative integer, as scikit-learn takes."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, numbers.Integral) and value >= 0:
        return int(value)
    raise ValueError(f"verbose must be a bool or a non-negative integer, got {value!r}")


# Progress lines every this many iterations, by verbose level; level 3 and
# above also turn on the engine's own C-level lines.
_PROGRESS_EVERY = {1: 100, 2: 1}


def _limit_diagnosis(trace):
    """Whether a run stopped at its limit was still improving or cycling, in words.

    Looks at the last 5% of the iterations (at least 20): a run on its way up
    gains nearly monotonically; a run that goes round a loop of models gives
    back much of what it gains, so more iterations cannot help it.
    """
    window = trace[-max(20, trace.size // 20):]
    steps = np.diff(window)
    rises, falls = steps[steps > 0].sum(), -steps[steps < 0].sum()
    span = f"the last {window.size} iterations"
    if falls > 0.5 * rises:
        return (f"it was cycling: over {span} the log marginal likelihood rose by "
                f"{rises:.3g} and fell by {falls:.3g}, so more iterations will not help; a "
                f"wider kernel (smaller gamma) or standardised inputs usually end the cycle, "
                f"and the fitted model is the state at the limit")
    return (f"it was still improving: over {span} the log marginal likelihood rose by "
            f"{rises - falls:.3g}; increase max_iter")


def _weighted_problem(basis, targets, weights, use_bias):
    """The weighted least-squares problem as an unweighted one, for the engine.

    A weight w is a noise precision w * beta on its row: scaling the row of
    the basis and the target by sqrt(w) gives every row precision beta. That
    also scales the bias column to sqrt(w), while the engine's own bias
    column is ones; a reflection of the rows that carries the direction of
    sqrt(w) onto that of ones leaves the Gaussian likelihood unchanged (it is
    orthogonal) and makes the two columns parallel. Returns the basis, the
    targets and c, with the engine's bias weight = c * the model's. O(N * K).
    """
    root = np.sqrt(weights)
    basis = basis * root[:, None]
    targets = targets * root
    if not use_bias:
        return basis, targets, 1.0
    n = weights.size
    c = np.sqrt(weights.sum() / n)
    if np.all(weights == weights[0]):
        return basis, targets, c  # sqrt(w) is already parallel to ones
    v = root / np.linalg.norm(root) - 1.0 / np.sqrt(n)
    factor = 2.0 / (v @ v)
    basis -= np.outer(v, factor * (v @ basis))
    targets -= v * (factor * (v @ targets))
    return basis, targets, c


def _support_vectors(kernel, X, support):
    if kernel == "linear":
        # The basis function of feature j is the kernel x . e_j, so its
        # "support vector" is the unit vector e_j. O(M * n_features): only
        # the kept rows of the identity.
        vectors = np.zeros((support.size, X.shape[1]))
        vectors[np.arange(support.size), support] = 1.0
        return vectors
    if kernel == "precomputed":
        return np.empty((0, X.shape[1]))
    return X[support]


def _embed(run, support, design, n_features):
    """One run's posterior laid out on a shared support.

    Returns coef, alpha and sigma. A function the run did not select gets
    weight 0, precision inf and no variance, which is exactly the pruned
    prior. coef and alpha have one entry per feature for "linear" (so
    feature selectors can read them), one per entry of support otherwise;
    sigma covers the support and then the bias.
    """
    position = np.searchsorted(support, run["support"])
    linear = design.kernel == "linear"
    column = run["support"] if linear else position
    coef = np.zeros(n_features if linear else support.size)
    alpha = np.full(coef.size, np.inf)
    coef[column], alpha[column] = run["coef"], run["alpha"]
    if design.use_bias:
        position = np.append(position, support.size)
    n_weights = support.size + int(design.use_bias)
    sigma = np.zeros((n_weights, n_weights))
    sigma[np.ix_(position, position)] = run["sigma"]
    return coef, alpha, sigma


class _LumoVexBase(BaseEstimator):
    """Kernel handling, validation and prediction shared by both estimators."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = self.kernel == "precomputed"
        tags.input_tags.sparse = True
        return tags

    def _check_common_params(self):
        check_kernel_params(self.kernel, self.gamma, self.degree, self.coef0)
        if not is_number(self.max_iter, numbers.Integral) or not 0 <= self.max_iter <= _INT32_MAX:
            raise ValueError(
                f"max_iter must be an integer in [0, {_INT32_MAX}], got {self.max_iter!r}")
        for name in ("use_bias", "prioritize_addition", "prioritize_deletion"):
            _check_bool(name, getattr(self, name))
        _verbosity(self.verbose)

    def _validate_training_data(self, X, y, **check_params):
        """scikit-learn's validation for fit, keeping what it learns about X aside.

        validate_data records n_features_in_ (and feature_names_in_) on the
        estimator it is given; a parameter copy takes them here, and _commit
        writes them with the rest of the fit.
        """
        probe = clone(self)
        X, y = validate_data(probe, X, y, dtype=np.float64, ensure_min_samples=2,
                             accept_sparse="csr", **check_params)
        if sparse.issparse(X) and self.kernel == "precomputed":
            X = X.toarray()
        seen = {name: getattr(probe, name) for name in ("n_features_in_", "feature_names_in_")
                if hasattr(probe, name)}
        return X, y, seen

    def _design(self, X):
        """Design settings and kernel centres of this fit."""
        # Only "rbf" and "poly" have a gamma; the others must not fail on one.
        gamma = resolve_gamma(self.gamma, X) if self.kernel in ("rbf", "poly") else None
        design = _DesignParams(self.kernel, gamma, self.degree, self.coef0, bool(self.use_bias))
        return design, resolve_centers(self.centers, design.kernel, X, self.random_state)

    def _candidates(self, X, design, centers):
        """Candidate matrix and candidate indices of this fit.

        The matrix leaves out all-zero columns; the indices say which
        candidate each of its columns is.
        """
        if design.kernel not in ("linear", "precomputed"):
            check_basis_memory(type(self).__name__, X.shape[0], centers.shape[0])
        basis = training_basis(design.kernel, X, centers, design.gamma, design.degree,
                               design.coef0)
        if sparse.issparse(basis):
            basis = basis.toarray()  # the engine works on a dense basis
        basis, candidates = _nonzero_columns(np.ascontiguousarray(basis))
        self._check_candidates_left(basis.shape[1], design)
        return basis, candidates

    def _check_candidates_left(self, n_candidates, design):
        if n_candidates == 0 and not design.use_bias:
            raise ValueError(
                f"{type(self).__name__}: every candidate basis function is zero (all-zero "
                f"features or kernel columns), so a model without a bias has nothing to fit; "
                f"set use_bias=True or pass features that vary")

    def _engine_settings(self):
        return {
            "iterations": int(self.max_iter),
            "use_bias": bool(self.use_bias),
            "verbose": _verbosity(self.verbose) >= 3,
            "prioritize_addition": bool(self.prioritize_addition),
            "prioritize_deletion": bool(self.prioritize_deletion),
        }

    def _commit(self, seen, design, centers, support, fitted):
        """Write every attribute of a fit at once, after it has succeeded.

        Until here a fit works in locals only, so one that raises leaves an
        already fitted model exactly as it was.
        """
        if "feature_names_in_" not in seen and hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        fitted = {**seen, **fitted, "_design_params": design, "centers_": centers,
                  "support_": support,
                  "support_vectors_": _support_vectors(design.kernel, centers, support)}
        for name, value in fitted.items():
            setattr(self, name, value)

    def _progress(self, label="", **scales):
        """The per-iteration printer for one run, or None when not verbose."""
        level = _verbosity(self.verbose)
        if level == 0:
            return None
        return _Progress(f"{type(self).__name__}{label}", _PROGRESS_EVERY.get(level, 1),
                         int(bool(self.use_bias)), **scales)

    def _warn_at_limit(self, runs, classes=None, stacklevel=3):
        """ConvergenceWarning for the runs that stopped at max_iter.

        classes names the one-vs-rest problem of each run, if there are several;
        stacklevel points at the caller of the public method. Runs with the
        same diagnosis share one warning.
        """
        stopped = [k for k, run in enumerate(runs) if not run["converged"]]
        if not stopped or self.max_iter == 0:
            return
        by_diagnosis = {}
        for k in stopped:
            diagnosis = _limit_diagnosis(runs[k]["trace"])
            by_diagnosis.setdefault(diagnosis.split(":")[0], (diagnosis, []))[1].append(k)
        for diagnosis, which in by_diagnosis.values():
            where = ("" if classes is None else
                     f" on the one-vs-rest problems of classes {classes[which].tolist()}")
            if len(which) > 1:
                diagnosis = diagnosis.split(":")[0] + " (figures of the first)" + \
                    diagnosis[diagnosis.index(":"):]
            warnings.warn(
                f"{type(self).__name__}: the engine stopped at max_iter={self.max_iter} "
                f"iterations before converging{where}; {diagnosis}",
                ConvergenceWarning, stacklevel=stacklevel)

    def _phi(self, X):
        """Rows phi(x): the kept columns at X, then 1 for the bias if fitted with it."""
        design = self._design_params
        phi = selected_basis(design.kernel, X, self.support_, self.support_vectors_,
                             design.gamma, design.degree, design.coef0)
        if sparse.issparse(phi):
            phi = phi.toarray()
        if design.use_bias:
            phi = np.hstack([phi, np.ones((X.shape[0], 1))])
        return phi

    def _weights(self):
        """Posterior mean of the weights of the columns of phi, per problem."""
        design = self._design_params
        coef = self.coef_[..., self.support_] if design.kernel == "linear" else self.coef_
        if not design.use_bias:
            return coef
        bias = np.reshape(self.intercept_, coef.shape[:-1] + (1,))
        return np.concatenate([coef, bias], axis=-1)

    def _latent(self, X, with_variance):
        """Posterior mean and variance of the latent phi(x) @ w at each row of X.

        Shapes (n_samples,) for the regressor, (n_samples, n_problems) for
        the classifier; the variance is None unless asked for. Overflow is
        left to the callers, which check what they return.
        """
        phi = self._phi(X)
        with np.errstate(over="ignore", invalid="ignore"):
            mean = phi @ self._weights().T
            if not with_variance:
                return mean, None
            # O(n * M^2) per problem: only the diagonal of phi sigma_ phi^T.
            return mean, ((phi @ self.sigma_) * phi).sum(axis=-1).T

    def _check_X(self, X):
        check_is_fitted(self)
        X = validate_data(self, X, dtype=(np.float64, np.float32), accept_sparse="csr",
                          reset=False)
        return X.astype(np.float64) if X.dtype == np.float32 else X


_SHARED_PARAMETERS = """\
    kernel : {"rbf", "linear", "poly", "precomputed"} or callable, default="rbf"
        How candidate basis functions are made. With "rbf", "poly" or a
        callable there is one candidate per training point, the kernel
        between the inputs and that point. A callable is called as
        ``kernel(X, Y)`` and must return the ``(len(X), len(Y))`` matrix.
        "precomputed" takes that matrix as ``X`` directly: square
        ``K(X_train, X_train)`` in ``fit``, ``K(X_new, X_train)`` afterwards.
        "linear" uses the columns of ``X`` themselves, which gives a sparse
        linear model that selects features.
    gamma : "median", "scale", "auto" or float, default="median"
        A positive finite float: the coefficient in the "rbf" kernel
        ``exp(-gamma * ||x - y||**2)`` (larger is narrower) and the scale of
        the inner product in "poly". "median" is 1 / the median squared
        distance between training points (over a fixed sample of 1000 rows
        when there are more); measured on scikit-learn's bundled data sets
        it keeps fewer points than "scale" for the same or better accuracy.
        "scale" is ``1 / (n_features * X.var())`` and "auto" is
        ``1 / n_features``, as in scikit-learn's SVR. A constant ``X`` gives
        1. When a rule would over- or underflow (inputs near 1e-150 or
        1e+150 and beyond), ``fit`` raises ValueError rather than guess. The
        marginal likelihood cannot choose the width: it keeps rising as the
        kernel narrows until the noise collapses; choose it by
        cross-validation (``GridSearchCV`` over a log grid around the
        median rule).
    degree : int, default=3
        Degree of the "poly" kernel ``(gamma <x, y> + coef0) ** degree``.
    coef0 : float, default=0.0
        Constant term of the "poly" kernel.
    use_bias : bool, default=True
        Add a constant basis function with an almost flat prior. It is in the
        model from the start and never pruned; its weight is ``intercept_``.
    max_iter : int, default=5000
        Iteration budget of the engine: each iteration adds, re-estimates or
        deletes one basis function. A fit that stops at the limit rather than
        by itself warns with scikit-learn's ``ConvergenceWarning`` (not for
        ``max_iter=0``, which asks for no iteration), saying whether the run
        was still improving (more iterations help) or cycling (they do not). The engine reserves 8
        bytes per iteration for its log marginal likelihood trace before it
        starts, so a huge budget costs memory even when the fit stops early.
"""

_SHARED_SWITCHES = """\
    prioritize_addition : bool, default=False
        Whenever some candidate can be added, add one rather than
        re-estimate, and rather than delete unless ``prioritize_deletion`` is
        also on (see there).
    prioritize_deletion : bool, default=True
        Whenever some basis function can be deleted, delete one rather than
        re-estimate or add; this keeps the model small while it grows. With
        both switches on, whenever an addition or a deletion is on offer,
        re-estimations wait and additions and deletions compete on their
        gain in marginal likelihood. With neither, or when nothing favoured
        is on offer, the largest gain of all wins.
    verbose : bool or int, default=False
        Progress lines on Python's ``sys.stdout`` (so a notebook shows them):
        1 (or True) every 100th iteration, 2 and above every iteration, each
        with the iteration, the action taken, the points kept, the log
        marginal likelihood (on the scale of ``y``, as in
        ``log_marginal_likelihood_``), the noise std (regressor) and the
        seconds since the run started; then a summary line per run. One-vs-rest
        problems are labelled with their class; with ``n_jobs`` workers their
        iteration lines are printed by the workers and only the summaries by
        the calling process. 3 and above also turn on the engine's own lines,
        printed through the C library's standard output (a terminal shows
        them, a notebook does not).
"""

_CENTER_PARAMETERS = """\
    centers : None, int or array-like of shape (n_centers, n_features), default=None
        The points the kernel columns are centred on ("rbf", "poly" or a
        callable kernel; the other kernels take only None). None: every
        training point, one candidate each. An int: that many training
        points drawn uniformly without replacement (seeded by
        ``random_state``). An array: those points. Fewer centres than
        training points make the candidate matrix N x n_centers instead of
        N x N; ``fit`` refuses a candidate matrix larger than half the
        available memory and suggests this parameter.
    random_state : int, RandomState instance or None, default=None
        Seeds the draw of ``centers`` when it is an int; unused otherwise.
"""


class LumoVexRegressor(RegressorMixin, _LumoVexBase):
    __doc__ = f"""Sparse Bayesian regression with predictive uncertainty.

    Every candidate basis function gets its own Gaussian prior on its weight
    with precision ``alpha``. The engine maximises the marginal likelihood
    over those precisions with the fast sequential algorithm (add,
    re-estimate or delete one function per iteration), so most precisions go
    to infinity and their functions drop out. What is left is a small set of
    selected training points (or features) with a Gaussian posterior on
    their weights, and a noise precision ``beta``.

    Naming: scikit-learn's own Bayesian models (``BayesianRidge``,
    ``ARDRegression``) call the noise precision ``alpha`` and the weight
    precisions ``lambda``. Here ``alpha_`` are the weight precisions and
    ``beta_`` is the noise precision.

    Parameters
    ----------
{_SHARED_PARAMETERS}    noise_std : float or None, default=None
        Noise standard deviation to start from, in the units of ``y``:
        positive and finite. None starts from a tenth of the standard
        deviation of ``y``.
    fixed_noise : bool, default=False
        Keep the noise at ``noise_std`` instead of re-estimating it; needs
        ``noise_std``.
{_SHARED_SWITCHES}{_CENTER_PARAMETERS}
    Attributes
    ----------
    centers_ : ndarray of shape (n_centers, n_features_in_)
        The kernel centres of the fit: the training data with
        ``centers=None`` (and for ``kernel="linear"`` or "precomputed").
    support_ : ndarray of shape (n_selected,)
        Ascending indices into the rows of ``centers_`` of the selected
        centres (the training points with ``centers=None``); for
        ``kernel="linear"`` of the selected features.
    support_vectors_ : ndarray of shape (n_selected, n_features_in_)
        The selected centres, ``centers_[support_]``. For
        ``kernel="linear"`` the unit vectors of the selected features (the
        basis function of feature ``j`` is
        ``x @ e_j``, and ``coef_ == support_vectors_.T @ coef_[support_]``);
        for ``kernel="precomputed"`` an empty array, as the training inputs
        are never seen.
    coef_ : ndarray of shape (n_selected,) or (n_features_in_,)
        Posterior mean of the weights of the selected basis functions, in
        the order of ``support_``. For ``kernel="linear"`` one weight per
        feature, 0 for the features not selected, so that feature selectors
        such as ``SelectFromModel`` can read it; the selected ones are
        ``coef_[support_]``.
    intercept_ : float
        Posterior mean of the bias weight; 0.0 when ``use_bias=False``.
    alpha_ : ndarray of shape (n_selected,) or (n_features_in_,)
        Prior precisions of the weights in ``coef_``, laid out like it;
        ``inf`` for the features ``kernel="linear"`` did not select, which
        is what pins their weight to 0. (scikit-learn's own Bayesian models
        call these ``lambda_``.) The bias has an almost flat prior and is
        not listed.
    beta_ : float
        Noise precision, ``1 / noise variance``. (scikit-learn's own Bayesian
        models call this ``alpha_``.)
    sigma_ : ndarray of shape (n_selected + 1, n_selected + 1)
        Posterior covariance of the weights of the selected basis functions
        in the order of ``support_`` (for ``kernel="linear"`` of
        ``coef_[support_]``), then the bias; of shape
        ``(n_selected, n_selected)`` without the bias entry when
        ``use_bias=False``.
    n_iter_ : int
        Iterations the engine performed.
    converged_ : bool
        True when the engine stopped by itself, False when it ran out of
        ``max_iter``.
    log_marginal_likelihood_ : ndarray of shape (n_iter_,)
        Log marginal likelihood of ``y`` (a density in the units of ``y``)
        after each iteration, without the constant ``-N/2 log(2 pi)``.
    n_features_in_ : int
        Number of features seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of features seen in ``fit``, when ``X`` had string column names.

    See Also
    --------
    LumoVexClassifier : The same model for two or more classes.
    sklearn.svm.SVR : A kernel regressor without uncertainty, usually with
        many more support vectors.

    Notes
    -----
    With basis row ``phi(x)`` (the kept columns at ``x``, then 1 for the
    bias), the predictive distribution is Gaussian with mean
    ``phi(x) @ [*coef_, intercept_]`` (``coef_[support_]`` for
    ``kernel="linear"``) and variance
    ``1 / beta_ + phi(x) @ sigma_ @ phi(x)``: noise plus the uncertainty of
    the weights.

    The engine's thresholds are absolute, so ``fit`` hands it standardised
    targets ``(y - m) / s``: ``m`` is the mean of ``y`` with a bias and 0
    without one (a model without a bias cannot absorb an offset), ``s`` the
    root mean square of ``y - m``. The fit then does not depend on the units
    of ``y``. Every attribute is mapped back exactly: ``coef_``,
    ``intercept_`` and the predictions are in the units of ``y``,
    ``alpha_`` and ``beta_`` are divided by ``s**2``, ``sigma_`` is
    multiplied by it, and ``log_marginal_likelihood_`` is shifted by
    ``-N log(s)``. The almost flat prior of the bias is centred on ``m``,
    with precision ``2**-52 * N / s**2``.

    Constant targets (all equal; all zero when ``use_bias=False``) are fitted
    exactly, without running the engine (and without warnings): no basis function is selected,
    ``intercept_`` is the constant, ``n_iter_`` is 0, ``converged_`` is True
    and the trace is empty. The data then say nothing about the noise:
    ``beta_`` is ``1 / noise_std**2`` when ``noise_std`` is given, otherwise
    the inverse square of the targets' rounding error,
    ``1 / (eps * |y|)**2`` with ``eps`` the machine epsilon (``|y|`` taken
    as 1 for zero targets).

    ``sample_weight`` gives row ``i`` the noise precision ``w_i * beta_``:
    its row of the basis and its target are scaled by ``sqrt(w_i)``, as
    scikit-learn's Bayesian regressors do, and ``beta_`` is the precision of
    a row of weight 1. ``m`` and ``s`` above are then the weighted mean and
    root mean square, and the bias prior has precision
    ``2**-52 * sum(w) / s**2``. With the noise fixed, integer weights give
    exactly the model of repeated rows; with the noise re-estimated they do
    not, as ``k`` repeated rows are ``k`` observations in the noise estimate
    and a row of weight ``k`` is one. ``log_marginal_likelihood_`` is the log
    density of ``y`` with one observation per row. Rows of weight 0 are left
    out, and with ``centers=None`` so are their candidates: ``centers_`` are
    then the rows of positive weight, which ``support_`` indexes (with
    ``kernel="precomputed"``, ``support_`` indexes the caller's columns).

    All-zero candidate columns (all-zero features, say) are never offered
    to the engine. A posterior that double precision cannot hold on the
    caller's scale is an error, not a result: targets whose spread ``s`` is
    beyond about 1e-154 or 1e+154 (the variances scale with ``s**2``), and
    features or kernel values so small or large that a weight, precision or
    variance over- or underflows (about 1e-150 or 1e+150 for
    ``kernel="linear"``), raise ValueError asking to rescale them.

    Examples
    --------
    >>> import numpy as np
    >>> from lumovex import LumoVexRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = np.linspace(-10, 10, 100).reshape(-1, 1)
    >>> y = np.sinc(X.ravel() / np.pi) + 0.1 * rng.standard_normal(100)
    >>> reg = LumoVexRegressor(gamma=0.1).fit(X, y)
    >>> bool(len(reg.support_) < 20)
    True
    >>> mean, std = reg.predict([[0.0], [5.0]], return_std=True)
    >>> mean.shape, bool(np.all(std > 0))
    ((2,), True)
    """

    def __init__(self, *, kernel="rbf", gamma="median", degree=3, coef0=0.0, use_bias=True,
                 max_iter=5000, noise_std=None, fixed_noise=False, prioritize_addition=False,
                 prioritize_deletion=True, verbose=False, centers=None, random_state=None):
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.centers = centers
        self.random_state = random_state
        self.use_bias = use_bias
        self.max_iter = max_iter
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose

    def fit(self, X, y, sample_weight=None):
        """Select basis functions and compute their posterior.

        A fit that raises leaves an already fitted model as it was.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Training inputs; with ``kernel="precomputed"`` the square kernel
            matrix between the training points. A sparse ``X`` is used as
            such for the kernel; the basis the engine works on is dense. A
            Dask array (with ``centers`` an int or an array) is reduced
            chunk by chunk of rows, where the chunks live, to the sufficient
            statistics of the fit; only K x K matrices are gathered.
        y : array-like of shape (n_samples,)
            Real targets; a Dask array is rechunked like the rows of ``X``.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights: a row of weight ``w`` has noise precision
            ``w * beta_`` (its row of the basis and its target are scaled by
            ``sqrt(w)``). Rows of weight 0 are left out, and with
            ``centers=None`` so are their candidates. Not for Dask arrays.
            See Notes.

        Returns
        -------
        self : LumoVexRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For unusable settings; for NaN, inf, fewer than 2 samples or
            wrong shapes (scikit-learn's validation); and for inputs whose
            posterior double precision cannot hold (see Notes).
        RuntimeError
            When the engine fails on the data, with its message: no relevant
            basis function to start from without a bias, or a failed
            factorisation.

        Warns
        -----
        ConvergenceWarning
            When the engine stops at ``max_iter`` (> 0) rather than by itself,
            saying whether it was still improving or cycling; the model is
            fitted all the same.
        UserWarning
            When the learned noise collapses: the kept functions use more
            than half of the data's degrees of freedom, so the model
            interpolates the noise and ``return_std`` is far too small.
        """
        if _dask.is_dask_array(X):
            return self._fit_dask(X, y)
        self._check_common_params()
        self._check_noise_params()
        X, y, seen = self._validate_training_data(X, y, y_numeric=True)
        rows, weights = None, None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float64,
                                           ensure_non_negative=True)
            rows = np.flatnonzero(weights > 0)
            if rows.size < 2:
                raise ValueError(
                    f"{type(self).__name__}: sample_weight leaves {rows.size} sample(s) of "
                    f"positive weight; at least 2 are needed")
            if rows.size == X.shape[0]:
                rows = None
            else:
                # A row of weight 0 is no data: it and its candidate go.
                X, y, weights = X[rows], y[rows], weights[rows]
                if self.kernel == "precomputed":
                    X = X[:, rows]
        design, centers = self._design(X)
        offset, scale, targets = _target_scaling(y, design.use_bias, weights)
        # Weighted and sparse fits build the candidate matrix itself.
        if (weights is None and not sparse.issparse(X)
                and design.kernel not in ("linear", "precomputed")
                and X.shape[0] >= _STATISTICS_MIN_RATIO * centers.shape[0]):
            basis, candidates = self._candidate_statistics(X, design, centers, targets)
        else:
            basis, candidates = self._candidates(X, design, centers)
        if targets is None:
            total = y.shape[0] if weights is None else weights.sum()
            run, beta = self._exact_constant(total, offset, design.use_bias)
        else:
            run, beta = self._run_standardised(basis, targets, offset, scale, design.use_bias,
                                               weights)
            self._warn_if_noise_collapsed(run, beta, y, weights)
            run["support"] = candidates[run["support"]]
        augmentation = self._augmentation_data(X, y, weights, design, centers, run)
        if rows is not None and design.kernel == "precomputed":
            run["support"] = rows[run["support"]]  # columns of the caller's kernel matrix
        self._commit_run(seen, design, centers, X.shape[1], run, beta,
                         {"_augmentation": augmentation})
        # A fit starts over: earlier batches of partial_fit are forgotten.
        self.__dict__.pop("_batch_sums", None)
        return self

    def _augmentation_data(self, X, y, weights, design, centers, run):
        """What predict needs to add a basis function at a new point, or None.

        Only the training inputs, targets and row weights: the kept columns
        at the training points (O(N * M)) are rebuilt by predict when it is
        asked to augment, so that a fit on many rows holds nothing of that size.
        """
        if design.kernel in ("linear", "precomputed"):
            return None
        w = np.ones(y.shape[0]) if weights is None else weights
        return {"X": X, "y": y, "weights": w}

    def _warn_if_noise_collapsed(self, run, beta, y, weights):
        """Warn when the kept functions leave the noise estimate less than half the data.

        Each kept weight uses gamma = 1 - alpha * sigma_ii of a degree of
        freedom (the bias one); the noise is estimated from what is left,
        N - sum(gamma). When that is under half of N the model fits the
        noise itself, the noise estimate collapses and so does the
        predictive std. A fixed noise level cannot collapse.
        """
        if self.fixed_noise:
            return
        n = y.shape[0]
        used = np.sum(1.0 - run["alpha"] * np.diag(run["sigma"])[:run["alpha"].size])
        used += bool(self.use_bias)
        if n - used >= 0.5 * n:
            return
        spread = np.sqrt(np.cov(y, aweights=weights))
        warnings.warn(
            f"{type(self).__name__}: the learned noise collapsed: {run['support'].size} of "
            f"{n} points kept, using {used:.0f} of the {n} degrees of freedom, noise std "
            f"{1 / np.sqrt(beta):.3g} against a target std of {spread:.3g}; the model "
            f"interpolates the noise and return_std is far too small. Use a wider kernel "
            f"(smaller gamma, chosen by cross-validation) or fix the noise "
            f"(fixed_noise=True with noise_std)", UserWarning, stacklevel=3)

    def _commit_run(self, seen, design, centers, n_features, run, beta, extra=None,
                    stacklevel=4):
        coef, alpha, sigma = _embed(run, run["support"], design, n_features)
        self._commit(seen, design, centers, run["support"], {
            "coef_": coef, "intercept_": run["intercept"], "alpha_": alpha,
            "beta_": beta, "sigma_": sigma, "n_iter_": run["n_iter"],
            "converged_": run["converged"], "log_marginal_likelihood_": run["trace"],
            "_augmentation": None, **(extra or {})})
        self._warn_at_limit([run], stacklevel=stacklevel)

    def _has_fixed_centres(self):
        return not (self.centers is None or is_number(self.centers)
                    or isinstance(self.centers, (str, bytes)))

    @available_if(_has_fixed_centres)
    def partial_fit(self, X, y):
        """Add a batch of samples to the fit; only with an array of ``centers``.

        The sufficient statistics of every batch since the first call (or
        since the last ``fit``) are summed, and the model is fitted from the
        sum, so after any split of the data into batches it is the model
        ``fit`` gives on all of them (up to rounding). The centres, kernel
        and noise settings are those of the first call.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            A batch of training inputs.
        y : array-like of shape (n_samples,)
            Their real targets.

        Returns
        -------
        self : LumoVexRegressor
            The estimator fitted on every batch so far.

        Raises
        ------
        ValueError
            As ``fit``; also for a kernel without centres and for
            ``gamma="scale"``, which depends on the data of the first batch
            only.
        """
        sums = self.__dict__.get("_batch_sums")
        if sums is None:
            self._check_common_params()
            self._check_noise_params()
            if self.kernel in ("linear", "precomputed") or self.gamma in ("scale", "median"):
                raise ValueError(
                    f"partial_fit needs a kernel with centres and a gamma that does not depend "
                    f"on the data (a float or \"auto\"); got kernel={self.kernel!r}, "
                    f"gamma={self.gamma!r}")
            X, y, seen = self._validate_training_data(X, y, y_numeric=True)
            design, centers = self._design(X)
            # Targets are summed about the first batch's mean, so that a large
            # offset does not swamp their spread in the sums of squares.
            shift = float(y.mean()) if design.use_bias else 0.0
            sums = {"seen": seen, "design": design, "centers": centers, "shift": shift,
                    "n_features": X.shape[1], "n": 0, "sum": 0.0, "sum_squares": 0.0,
                    "gram": 0.0, "basis_targets": 0.0, "basis_sums": 0.0}
        else:
            X, y = validate_data(self, X, y, dtype=np.float64, reset=False, y_numeric=True)
            sums = dict(sums)
        design, centers = sums["design"], sums["centers"]
        shifted = y - sums["shift"]
        gram, basis_targets, basis_sums = basis_statistics(
            design.kernel, X, centers, shifted, design.gamma, design.degree, design.coef0)
        sums.update(n=sums["n"] + X.shape[0], sum=sums["sum"] + float(shifted.sum()),
                    sum_squares=sums["sum_squares"] + float(shifted @ shifted),
                    gram=sums["gram"] + gram, basis_targets=sums["basis_targets"] + basis_targets,
                    basis_sums=sums["basis_sums"] + basis_sums)
        self._fit_sums(sums)
        self._batch_sums = sums
        return self

    def _fit_dask(self, X, y):
        """fit for a Dask X chunked by rows: statistics per chunk, summed up a tree.

        Needs centres (an int or an array): every training row as a centre
        would make the statistics N x N.
        """
        self._check_common_params()
        self._check_noise_params()
        owner = type(self).__name__
        if self.centers is None:
            raise ValueError(
                f"{owner}: a Dask X needs centers=<int> or an array of centres; one centre per "
                f"training row would make the statistics {X.shape[0]} x {X.shape[0]}")
        X, y = _dask.rows_only(owner, X, y)
        design = _DesignParams(self.kernel, _dask.resolve_gamma(self.gamma, X), self.degree,
                               self.coef0, bool(self.use_bias))
        centers = resolve_centers(self.centers, design.kernel, X, self.random_state)
        centers = np.asarray(centers.compute() if _dask.is_dask_array(centers) else centers)
        shift = float(y.mean().compute()) if design.use_bias else 0.0
        sums = _dask.summed_statistics(X, y, design, centers, shift)
        sums.update(seen={"n_features_in_": X.shape[1]}, design=design, centers=centers,
                    shift=shift, n_features=X.shape[1])
        self._fit_sums(sums, stacklevel=6)
        self.__dict__.pop("_batch_sums", None)
        return self

    def _fit_sums(self, sums, stacklevel=5):
        """Fit and commit the model of summed batch statistics (see partial_fit).

        stacklevel of a warning points at the caller of the public method.
        """
        design = sums["design"]
        offset, scale, statistics, candidates = self._standardised_sums(sums)
        if statistics is None:
            run, beta = self._exact_constant(sums["n"], offset, design.use_bias)
        else:
            run, beta = self._run_standardised(statistics, None, offset, scale,
                                               design.use_bias)
            run["support"] = candidates[run["support"]]
        self._commit_run(sums["seen"], design, sums["centers"], sums["n_features"], run, beta,
                         stacklevel=stacklevel)

    def _standardised_sums(self, sums):
        """(offset, scale, statistics, candidates) of the summed batches.

        The statistics are those of the standardised targets of fit,
        (y - offset) / scale, obtained from the sums of the shifted targets
        d = y - shift: with a bias, offset = shift + mean(d) and scale the
        root mean square of d - mean(d); without one, offset = 0 and scale
        the root mean square of y. None for targets fitted exactly.
        """
        n, design = sums["n"], sums["design"]
        centre = sums["sum"] / n if design.use_bias else 0.0
        spread = np.sqrt(max(sums["sum_squares"] - sums["sum"] * centre, 0.0) / n)
        offset = sums["shift"] + centre
        candidates = np.flatnonzero(np.diag(sums["gram"]) > 0)
        self._check_candidates_left(candidates.size, design)
        if spread == 0:
            return offset, 0.0, None, candidates
        keep = np.ix_(candidates, candidates)
        statistics = _Statistics(
            gram=sums["gram"][keep],
            basis_targets=(sums["basis_targets"][candidates]
                           - centre * sums["basis_sums"][candidates]) / spread,
            targets_sum_squares=float(n),
            targets_sum=(sums["sum"] - n * centre) / spread,
            n_samples=n, basis_sums=sums["basis_sums"][candidates])
        return offset, float(spread), statistics, candidates

    def _candidate_statistics(self, X, design, centers, targets):
        """Sufficient statistics of the candidate matrix and the targets.

        Like _candidates, leaves out all-zero columns and says which
        candidate each remaining one is. Constant targets (None) are fitted
        without the engine, which then needs only the zero columns.
        """
        if targets is None:
            targets = np.zeros(X.shape[0])
        gram, basis_targets, basis_sums = basis_statistics(
            design.kernel, X, centers, targets, design.gamma, design.degree, design.coef0)
        candidates = np.flatnonzero(np.diag(gram) > 0)
        self._check_candidates_left(candidates.size, design)
        if candidates.size < gram.shape[0]:
            gram = gram[np.ix_(candidates, candidates)]
            basis_targets, basis_sums = basis_targets[candidates], basis_sums[candidates]
        return _Statistics(gram, basis_targets, float(targets @ targets), float(targets.sum()),
                           X.shape[0], basis_sums), candidates

    def _check_noise_params(self):
        _check_bool("fixed_noise", self.fixed_noise)
        noise = self.noise_std
        if noise is not None and not (is_number(noise) and 0 < noise < np.inf):
            raise ValueError(
                f"noise_std must be positive and finite, or None; got {noise!r}")
        if self.fixed_noise and noise is None:
            raise ValueError("noise_std must be set when fixed_noise is true")

    def _run_standardised(self, basis, targets, offset, scale, use_bias, weights=None):
        """The engine's run on targets = (y - offset) / scale, on the scale of y.

        basis is the candidate matrix or its _Statistics with these targets.

        Returns the run (candidate indices into basis) and beta.
        """
        with np.errstate(over="ignore", under="ignore"):
            square = np.float64(scale) * scale
        if not SMALLEST_NORMAL <= square < np.inf:
            raise ValueError(
                f"{type(self).__name__}: the targets spread over {scale:.3g} (root mean square "
                f"about their {'mean' if use_bias else 'zero'}); posterior variances scale "
                f"with its square, which leaves double precision; rescale y")
        with np.errstate(over="ignore", under="ignore"):
            noise = None if self.noise_std is None else float(np.float64(self.noise_std) / scale)
            usable_noise = noise is None or SMALLEST_NORMAL <= np.float64(noise) * noise < np.inf
        if not usable_noise:
            raise ValueError(
                f"noise_std={self.noise_std!r} is too extreme next to the spread of y "
                f"({scale:.3g}) for double precision")
        settings = self._engine_settings()
        settings.update(fixed_noise=bool(self.fixed_noise), noise_std=noise)
        # The log density of y is that of the standardised targets minus
        # N log(scale); with weights, plus 1/2 sum(log w), the Jacobian of
        # the row scaling (the reflection has none).
        shift = -basis.shape[0] * np.log(scale)
        bias_scale = 1.0
        if weights is not None:
            basis, targets, bias_scale = _weighted_problem(basis, targets, weights, use_bias)
            shift += 0.5 * np.sum(np.log(weights))
        progress = self._progress(shift=shift, noise_scale=scale)
        out = _run_engine(Likelihood.Gaussian, settings, basis, targets, progress)
        run = _split_result(out, basis.shape[1])
        if use_bias and bias_scale != 1.0:
            # The engine's bias column is c times the model's: its weight is c times larger.
            run["intercept"] /= bias_scale
            run["sigma"][-1, :] /= bias_scale
            run["sigma"][:, -1] /= bias_scale
        # Back from the standardised targets to y = offset + scale * targets:
        # weights scale with y, precisions and the noise precision with 1/y^2,
        # and the Gaussian density of y carries the Jacobian scale^-N.
        run["coef"] = run["coef"] * scale
        run["intercept"] = offset + run["intercept"] * scale
        run["alpha"] = run["alpha"] / square
        run["sigma"] = run["sigma"] * square
        run["trace"] = run["trace"] + shift
        beta = float(out["beta"]) / square
        _check_posterior(self, run, beta)
        if progress is not None:
            progress.summary(run, run["trace"][-1] if run["trace"].size else np.nan)
        return run, beta

    def _exact_constant(self, n_samples, offset, use_bias):
        """The model of targets the bias (or the zero function) fits exactly.

        No basis function can explain anything, so none is selected and the
        engine is not run. The data say nothing about the noise either: it
        is noise_std when given, otherwise the rounding error of the targets,
        machine epsilon times their magnitude (epsilon itself for zeros).
        Returns the run and beta, as _run_standardised.
        """
        magnitude = abs(offset) or 1.0
        if self.noise_std is not None:
            noise = np.float64(self.noise_std)
        else:
            noise = np.finfo(np.float64).eps * np.float64(magnitude)
        with np.errstate(over="ignore", under="ignore", divide="ignore"):
            beta = 1.0 / (noise * noise)
            # The flat prior of the bias leaves it the mean of y, with
            # variance 1 / (beta N).
            sigma = np.full((1, 1) if use_bias else (0, 0), 1.0 / (beta * n_samples))
        # The only values here that can leave double precision.
        if not (SMALLEST_NORMAL <= beta < np.inf and np.all(sigma >= SMALLEST_NORMAL)):
            source = (f"noise_std={self.noise_std!r}" if self.noise_std is not None else
                      f"the rounding error of constant targets of magnitude {magnitude:.3g}")
            raise ValueError(
                f"{type(self).__name__}: the noise precision from {source} leaves double "
                f"precision; rescale y")
        run = {"support": np.empty(0, dtype=np.int64), "coef": np.empty(0),
               "intercept": offset if use_bias else 0.0, "alpha": np.empty(0), "sigma": sigma,
               "n_iter": 0, "converged": True, "trace": np.empty(0)}
        return run, float(beta)

    def predict(self, X, return_std=False, augment=False):
        """Predictive mean and, if asked, predictive standard deviation.

        Parameters
        ----------
        X : {array-like, sparse matrix} of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them and
            the training points, of shape ``(n_samples, n_training_samples)``.
            For a Dask array the results are Dask arrays, computed chunk by
            chunk of rows.
            float32 inputs give float32 outputs (computed in float64).
        return_std : bool, default=False
            Also return ``sqrt(1 / beta_ + phi(x) @ sigma_ @ phi(x))``, the
            standard deviation of a new noisy observation at ``x``.
        augment : bool, default=False
            Predict with the model augmented, at each input ``x``, by one more
            basis function: the kernel centred at ``x``. Its weight has as
            prior variance ``v`` the variance of the fitted mean over the
            training points (the amplitude the data show), and the posterior
            the training data give it. Near the data this changes little;
            away from them the kept functions fade and the new one keeps the
            predictive std near ``sqrt(1 / beta_ + k(x, x)**2 * v)`` instead
            of letting it fall to the noise level. Needs the training inputs
            (not ``kernel="precomputed"``) and one candidate per training
            point (not ``kernel="linear"``). O(n_samples * n_training *
            n_features) for the kernel against every training point.

        Returns
        -------
        y_mean : ndarray of shape (n_samples,)
            Predictive mean.
        y_std : ndarray of shape (n_samples,)
            Predictive standard deviation; only when ``return_std=True``.

        Raises
        ------
        ValueError
            For NaN, inf or a wrong number of features, and when a prediction
            overflows (``X`` far beyond the scale of the training data).
        """
        if _dask.is_dask_array(X):
            X = _dask.fitted_rows(self, X)
            mean = _dask.map_rows(lambda rows: self.predict(rows, augment=augment), X)
            if not return_std:
                return mean
            return mean, _dask.map_rows(lambda rows: self.predict(rows, True, augment)[1], X)
        X_checked = self._check_X(X)
        mean, variance = self._latent(X_checked, with_variance=return_std or augment)
        if augment:
            mean, variance = self._augmented(X_checked, mean, variance)
        dtype = np.float32 if getattr(X, "dtype", None) == np.float32 else np.float64
        with np.errstate(over="ignore"):
            mean = _check_finite_output(self, mean.astype(dtype, copy=False))
        if not return_std:
            return mean
        with np.errstate(over="ignore", invalid="ignore"):
            std = np.sqrt(1.0 / self.beta_ + variance).astype(dtype, copy=False)
        return mean, _check_finite_output(self, std)

    def _augmented(self, X, mean, variance):
        """Latent mean and variance with a basis function centred at each row of X added.

        With phi* = k(X_train, x) and the training rows weighted by w, the
        new weight's posterior has precision alpha* + S and mean
        Q / (alpha* + S), where S = beta phi*' W phi* - beta^2 b' sigma_ b,
        b = Phi' W phi*, and Q = beta phi*' W (y - Phi mu): the sparsity and
        quality of the new function. Bordering the posterior with it adds
        e * mu* to the mean and e^2 / (alpha* + S) to the variance, where
        e = k(x, x) - beta phi(x) sigma_ b is what the new function adds at
        x beyond the kept ones. Far from the data b, S and Q vanish and e is
        k(x, x).
        """
        design = self._design_params
        if design.kernel in ("linear", "precomputed"):
            raise ValueError(
                f"augment=True needs a kernel with one candidate per training point and the "
                f"training inputs (rbf, poly or a callable), not kernel={design.kernel!r}")
        data = self._augmentation
        if data is None:
            raise ValueError(
                "augment=True needs the training data, which fits by partial_fit or on a Dask "
                "array do not keep; fit on a NumPy array")
        if self.support_.size == 0:
            return mean, variance  # a constant fit: no amplitude to give the new function
        w = data["weights"]
        training_phi = self._phi(data["X"])  # O(N * M * n_features)
        with np.errstate(over="ignore", invalid="ignore"):
            fitted_values = training_phi @ self._weights()
        prior_variance = float(np.cov(fitted_values, aweights=w, ddof=0))
        if prior_variance == 0:
            return mean, variance
        kernel_args = (design.kernel, design.gamma, design.degree, design.coef0)
        new = kernel_matrix(X, data["X"], *kernel_args)  # O(n * N * F)
        own = kernel_diagonal(X, *kernel_args)
        beta = self.beta_
        b = new @ (w[:, None] * training_phi)               # O(n * N * M)
        sigma_b = b @ self.sigma_
        s_new = beta * ((new * new) @ data["weights"]) - beta**2 * np.sum(sigma_b * b, axis=1)
        q_new = beta * (new @ (w * (data["y"] - fitted_values)))
        phi = self._phi(X)
        e = own - beta * np.sum(phi * sigma_b, axis=1)
        precision = 1.0 / prior_variance + s_new
        return mean + e * q_new / precision, variance + e * e / precision

class LumoVexClassifier(ClassifierMixin, _LumoVexBase):
    __doc__ = f"""Sparse Bayesian classification with moderated probabilities.

    A logistic model whose weights each have their own Gaussian prior with
    precision ``alpha``; the engine maximises the marginal likelihood of a
    Laplace approximation with the fast sequential algorithm and prunes every
    basis function whose precision goes to infinity. Any two labels (numbers
    or strings) are mapped to 0 and 1 in the order of ``classes_``; more than
    two classes are fitted one-vs-rest, each class against all others, in
    parallel with ``n_jobs``.

    Naming: scikit-learn's own Bayesian models (``BayesianRidge``,
    ``ARDRegression``) call the noise precision ``alpha`` and the weight
    precisions ``lambda``. Here ``alpha_`` are the weight precisions; a
    classifier has no noise precision.

    Parameters
    ----------
{_SHARED_PARAMETERS}{_SHARED_SWITCHES}    n_jobs : int or None, default=None
        Number of joblib workers for the one-vs-rest fits of more than two
        classes. None means 1 unless in a ``joblib.parallel_backend`` context
        (a Dask cluster, for instance); -1 means all processors. Two classes
        are a single fit, which always runs in the calling process.
{_CENTER_PARAMETERS}
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    centers_ : ndarray of shape (n_centers, n_features_in_)
        The kernel centres of the fit: the training data with
        ``centers=None`` (and for ``kernel="linear"`` or "precomputed").
    support_ : ndarray of shape (n_selected,)
        Ascending indices into the rows of ``centers_`` (the training points
        with ``centers=None``; for ``kernel="linear"``: of the features) of
        the centres selected by at least one of the binary problems.
    support_vectors_ : ndarray of shape (n_selected, n_features_in_)
        The selected centres, ``centers_[support_]``; the unit vectors of the
        selected features for ``kernel="linear"``; empty for
        ``kernel="precomputed"``.
    coef_ : ndarray of shape (n_problems, n_selected) or (n_problems, n_features_in_)
        Posterior mode of the weights of ``support_``, one row per binary
        problem: a single row for two classes (the evidence for
        ``classes_[1]``), one row per class for more. A basis function that
        a problem did not select has weight 0 there. For
        ``kernel="linear"`` one column per feature, 0 where no problem
        selected it, so that feature selectors such as ``SelectFromModel``
        can read it; the selected ones are ``coef_[:, support_]``.
    intercept_ : ndarray of shape (n_problems,)
        Posterior mode of each problem's bias weight; zeros when
        ``use_bias=False``.
    alpha_ : ndarray of shape (n_problems, n_selected) or (n_problems, n_features_in_)
        Prior precisions of the weights in ``coef_``, laid out like it
        (scikit-learn's own Bayesian models call these ``lambda_``); ``inf``
        where a problem pruned the function, which is what pins its weight
        to 0.
    sigma_ : ndarray of shape (n_problems, n_selected + 1, n_selected + 1)
        Laplace posterior covariance, for each problem ``k``, of the weights
        of ``support_`` (``coef_[k, support_]`` for ``kernel="linear"``) and
        then the bias (without the bias entry when ``use_bias=False``). Rows
        and columns of functions the problem pruned are 0.
    n_iter_ : ndarray of shape (n_problems,)
        Iterations each engine run performed.
    converged_ : ndarray of shape (n_problems,) of bool
        Whether each run stopped by itself rather than at ``max_iter``.
    log_marginal_likelihood_ : list of ndarray
        Per problem, the log marginal likelihood after each iteration.
    n_features_in_ : int
        Number of features seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of features seen in ``fit``, when ``X`` had string column names.

    See Also
    --------
    LumoVexRegressor : The same model for real targets.
    sklearn.svm.SVC : A kernel classifier without a posterior, usually with
        many more support vectors.

    Notes
    -----
    The probability accounts for the uncertainty of the weights. With basis
    row ``phi(x)``, the latent activation ``a = phi(x) @ w`` is approximately
    Gaussian with mean ``mu_a = phi(x) @ [*coef_, intercept_]``
    (``coef_[:, support_]`` for ``kernel="linear"``) and variance
    ``var_a = phi(x) @ sigma_ @ phi(x)``. Its expected logistic is
    approximated with MacKay's probit-style moderation::

        p(classes_[1] | x) = sigmoid(mu_a / sqrt(1 + pi * var_a / 8))

    so predictions are pulled toward 1/2 where the weights are uncertain,
    never pushed away from it. ``decision_function`` returns the moderated
    log-odds ``mu_a / sqrt(1 + pi * var_a / 8)``; its sign is the sign of
    ``mu_a``, so ``predict`` agrees with the posterior mode. With more than
    two classes each column is one class against the rest, and
    ``predict_proba`` normalises the per-class probabilities to sum to one.

    All-zero candidate columns are never offered to the engine. Features or
    kernel values so small or large that a weight, precision or variance
    over- or underflows on the caller's scale (about 1e-150 or 1e+150 for
    ``kernel="linear"``) raise ValueError asking to rescale them.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.datasets import make_moons
    >>> from lumovex import LumoVexClassifier
    >>> X, y = make_moons(n_samples=200, noise=0.2, random_state=0)
    >>> labels = np.where(y == 1, "lower", "upper")
    >>> clf = LumoVexClassifier().fit(X, labels)
    >>> clf.classes_.tolist()
    ['lower', 'upper']
    >>> bool(clf.score(X, labels) > 0.9), bool(len(clf.support_) < 30)
    (True, True)
    >>> clf.predict_proba(X[:3]).shape
    (3, 2)
    """

    def __init__(self, *, kernel="rbf", gamma="median", degree=3, coef0=0.0, use_bias=True,
                 max_iter=5000, prioritize_addition=False, prioritize_deletion=True,
                 verbose=False, n_jobs=None, centers=None, random_state=None):
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.centers = centers
        self.random_state = random_state
        self.use_bias = use_bias
        self.max_iter = max_iter
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Select basis functions and compute their Laplace posterior.

        A fit that raises leaves an already fitted model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs; with ``kernel="precomputed"`` the square kernel
            matrix between the training points. A Dask array is computed
            into this process first, with ``y``: unlike the regressor's, the
            logistic fit cannot be reduced chunk by chunk, it works on the
            whole n_samples x n_centers candidate matrix. One larger than
            half the available memory is refused before any row is
            gathered; ``centers`` keeps it small.
        y : array-like of shape (n_samples,)
            Class labels, at least two distinct ones.

        Returns
        -------
        self : LumoVexClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For unusable settings; for NaN, inf, fewer than 2 samples, wrong
            shapes or a single class (scikit-learn's validation); and for
            inputs whose posterior double precision cannot hold (see Notes).
        RuntimeError
            When the engine fails on the data, with its message.

        Warns
        -----
        ConvergenceWarning
            When the engine stops at ``max_iter`` (> 0) rather than by itself;
            the model is fitted all the same.
        """
        self._check_common_params()
        if _dask.is_dask_array(X):
            X, y = _dask.gather_rows(self, X, y)
        X, y, seen = self._validate_training_data(X, y)
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        if classes.size < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes, "
                f"but the data contains only one class: {classes[0]!r}")
        design, centers = self._design(X)
        basis, candidates = self._candidates(X, design, centers)
        positives = [1] if classes.size == 2 else range(classes.size)
        problems = [(encoded == k).astype(np.float64) for k in positives]
        settings = self._engine_settings()
        labels = [""] if classes.size == 2 else [f" [class {c!r}]" for c in classes.tolist()]
        progress = [self._progress(label) for label in labels]
        if len(problems) == 1:
            # A worker would only add the cost of shipping the basis to it.
            outs = [_run_engine(Likelihood.Bernoulli, settings, basis, problems[0], progress[0])]
        else:
            # Worker processes print their own progress lines; the summaries
            # below come from this process, so a notebook shows them.
            outs = Parallel(n_jobs=self.n_jobs)(
                delayed(_run_engine)(Likelihood.Bernoulli, settings, basis, targets, printer)
                for targets, printer in zip(problems, progress))
        runs = [_split_result(out, basis.shape[1]) for out in outs]
        for run, printer in zip(runs, progress):
            if printer is not None:
                printer.summary(run, run["trace"][-1] if run["trace"].size else np.nan)
        for run in runs:
            _check_posterior(self, run)
            run["support"] = candidates[run["support"]]
        # One shared support, so prediction evaluates each kernel column once
        # for all problems.
        support = np.unique(np.concatenate([run["support"] for run in runs]))
        coef, alpha, sigma = (np.stack(values) for values in zip(
            *(_embed(run, support, design, X.shape[1]) for run in runs)))
        self._commit(seen, design, centers, support, {
            "classes_": classes, "coef_": coef,
            "intercept_": np.array([run["intercept"] for run in runs]),
            "alpha_": alpha, "sigma_": sigma,
            "n_iter_": np.array([run["n_iter"] for run in runs]),
            "converged_": np.array([run["converged"] for run in runs]),
            "log_marginal_likelihood_": [run["trace"] for run in runs]})
        self._warn_at_limit(runs, None if classes.size == 2 else classes)
        return self

    def decision_function(self, X):
        """Moderated log-odds of each problem.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them and
            the training points. A Dask array chunked by rows gives a Dask
            array, computed chunk by chunk where the chunks live.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            ``mu_a / sqrt(1 + pi * var_a / 8)``: for two classes the log-odds
            of ``classes_[1]``, positive where it is predicted; for more, one
            column per class against the rest.
        """
        if _dask.is_dask_array(X):
            X = _dask.fitted_rows(self, X)
            return _dask.map_rows(self.decision_function, X,
                                  None if self.classes_.size == 2 else self.classes_.size)
        mean, variance = self._latent(self._check_X(X), with_variance=True)
        with np.errstate(over="ignore", invalid="ignore"):
            scores = _check_finite_output(self, mean / np.sqrt(1.0 + np.pi * variance / 8.0))
        return scores.ravel() if self.classes_.size == 2 else scores

    def predict_proba(self, X):
        """Class probabilities that account for the uncertainty of the weights.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs, as for `decision_function` (a Dask array gives a Dask
            array).

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Columns in the order of ``classes_``; each row sums to one.
        """
        if _dask.is_dask_array(X):
            X = _dask.fitted_rows(self, X)
            return _dask.map_rows(self.predict_proba, X, self.classes_.size)
        scores = self.decision_function(X)
        if self.classes_.size == 2:
            positive = expit(scores)
            return np.column_stack([1.0 - positive, positive])
        proba = expit(scores)
        total = proba.sum(axis=1, keepdims=True)
        # Far outside the data every class can underflow to 0: say "unknown".
        lost = total[:, 0] == 0
        proba[lost], total[lost] = 1.0, self.classes_.size
        return proba / total

    def predict_log_proba(self, X):
        """Logarithm of `predict_proba`.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs, as for `predict_proba`.

        Returns
        -------
        log_proba : ndarray of shape (n_samples, n_classes)
            Natural logarithm of the class probabilities.
        """
        if _dask.is_dask_array(X):
            X = _dask.fitted_rows(self, X)
            return _dask.map_rows(self.predict_log_proba, X, self.classes_.size)
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """Most probable class.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs, as for `decision_function`.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            Labels from ``classes_``.
        """
        if _dask.is_dask_array(X):
            X = _dask.fitted_rows(self, X)
            return _dask.map_rows(self.predict, X, dtype=self.classes_.dtype)
        scores = self.decision_function(X)
        if self.classes_.size == 2:
            return self.classes_[(scores > 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]
