"""scikit-learn estimators on top of the LumoVex engine.

`LumoVexRegressor` and `LumoVexClassifier` turn inputs into a candidate basis
(a kernel column per training point, or the input features themselves), let
the engine keep the few columns that maximise the marginal likelihood, and
predict with the posterior of those columns' weights.

Naming: scikit-learn's own Bayesian models (``BayesianRidge``,
``ARDRegression``) call the noise precision ``alpha`` and the weight
precisions ``lambda``. Here, as in the engine, ``alpha`` are the weight
precisions and ``beta`` is the noise precision.
"""

import numbers

import numpy as np
from joblib import Parallel, delayed
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, validate_data

from _lumovex_bindings import Likelihood, LumoVex

from ._kernels import check_kernel_params, resolve_gamma, selected_basis, training_basis

__all__ = ["LumoVexClassifier", "LumoVexRegressor"]

_INT32_MAX = 2**31 - 1


def _run_engine(likelihood, settings, basis, targets):
    # Module level and built from plain values so joblib can ship it to
    # worker processes; the engine object itself never crosses a process.
    engine = LumoVex(likelihood=Likelihood(likelihood), **settings)
    return engine.inference(basis, targets)


def _split_result(out, basis):
    """Separate the kernel/feature columns from the bias column of one run."""
    index = np.asarray(out["relevant_idx"], dtype=np.int64)
    is_column = index < basis.shape[1]
    support = index[is_column]
    # Put the bias last whatever order the engine reports, so sigma_ always
    # reads [coef_..., intercept_].
    order = np.concatenate([np.flatnonzero(is_column), np.flatnonzero(~is_column)])
    bias = out["mean"][~is_column]
    return {
        "support": support,
        "coef": np.asarray(out["mean"][is_column], dtype=np.float64),
        "intercept": float(bias[0]) if bias.size else 0.0,
        "alpha": np.asarray(out["alpha"][is_column], dtype=np.float64),
        "sigma": np.ascontiguousarray(out["covariance"][np.ix_(order, order)]),
        "n_iter": int(out["n_iter"]),
        "converged": int(out["status"]) == 0,
        "trace": np.asarray(out["log_marginal_likelihood_trace"], dtype=np.float64),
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


def _check_posterior(estimator, part, beta=None):
    """Refuse a posterior that double precision could not hold.

    The engine has no numeric guards; inputs of extreme magnitude (features
    near 1e-300 or 1e+300, say) give weights, precisions or variances that
    over- or underflow on the caller's scale. Such a model would predict
    NaN, inf or a variance of zero, so it is an error here, not a result.
    """
    tiny = np.finfo(np.float64).tiny
    values = [part["coef"], part["alpha"], part["sigma"], part["trace"],
              np.array([part["intercept"]])]
    usable = all(np.all(np.isfinite(v)) for v in values)
    # Every kept weight has a proper prior and a positive posterior variance.
    usable = usable and np.all(part["alpha"] >= tiny)
    usable = usable and np.all(np.diag(part["sigma"]) >= tiny)
    if beta is not None:
        usable = usable and tiny <= beta < np.inf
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


def _target_scaling(y, use_bias):
    """(offset, scale, standardised targets) with y = offset + scale * targets.

    The offset is the mean of y with a bias (a model without one cannot
    absorb it) and 0 otherwise; the scale is the root mean square of
    y - offset. Targets that the bias (or, without one, the zero function)
    fits exactly give scale 0 and no standardised targets.
    """
    top = np.max(np.abs(y))
    if top == 0:
        return 0.0, 0.0, None
    if use_bias and np.all(y == y[0]):
        return float(y[0]), 0.0, None
    # Work on y / 2^k with max|y| / 2^k in [1, 2): the division is exact, and
    # neither the mean nor the squares can overflow or underflow. Scaling y
    # by a power of two therefore scales every fitted value exactly.
    unit = np.ldexp(1.0, int(np.frexp(top)[1]) - 1)
    z = y / unit
    centre = z.mean() if use_bias else 0.0
    residual = z - centre
    spread = np.sqrt(np.mean(residual * residual))
    return float(unit * centre), float(unit * spread), residual / spread


def _check_bool(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be a bool, got {value!r}")


class _LumoVexBase(BaseEstimator):
    """Kernel handling and validation shared by the regressor and classifier."""

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.pairwise = self.kernel == "precomputed"
        return tags

    def _check_common_params(self):
        check_kernel_params(self.kernel, self.gamma, self.degree, self.coef0)
        if (not isinstance(self.max_iter, numbers.Integral) or isinstance(self.max_iter, bool)
                or not 0 <= self.max_iter <= _INT32_MAX):
            raise ValueError(
                f"max_iter must be an integer in [0, {_INT32_MAX}], got {self.max_iter!r}")
        for name in ("use_bias", "verbose", "prioritize_addition", "prioritize_deletion"):
            _check_bool(name, getattr(self, name))

    def _candidates(self, X):
        """The training basis without its all-zero columns, and their indices."""
        basis, columns = _nonzero_columns(self._training_basis(X))
        if basis.shape[1] == 0 and not self.use_bias:
            raise ValueError(
                f"{type(self).__name__}: every candidate basis function is zero (all-zero "
                f"features or kernel columns), so a model without a bias has nothing to fit; "
                f"set use_bias=True or pass features that vary")
        return basis, columns

    def _engine_settings(self):
        return {
            "iterations": int(self.max_iter),
            "use_bias": bool(self.use_bias),
            "verbose": bool(self.verbose),
            "prioritize_addition": bool(self.prioritize_addition),
            "prioritize_deletion": bool(self.prioritize_deletion),
        }

    def _training_basis(self, X):
        """Candidate matrix for the engine; remembers how to rebuild its columns."""
        kernel = self.kernel
        # Only "rbf" and "poly" have a width; the others must not fail on one.
        gamma = resolve_gamma(self.gamma, X) if kernel in ("rbf", "poly") else None
        self._basis_params = (kernel, gamma, self.degree, self.coef0)
        self._with_bias = bool(self.use_bias)
        return np.ascontiguousarray(training_basis(kernel, X, gamma, self.degree, self.coef0))

    def _support_vectors(self, X, support):
        kernel = self._basis_params[0]
        if kernel == "linear":
            # For the linear model the basis function of feature j is the
            # kernel x . e_j, so its "support vector" is the unit vector e_j.
            return np.eye(X.shape[1])[support]
        if kernel == "precomputed":
            return np.empty((0, X.shape[1]))
        return X[support]

    def _design(self, X):
        """Rows phi(x): the kept columns at X, then 1 for the bias if fitted with it."""
        kernel, gamma, degree, coef0 = self._basis_params
        columns = selected_basis(kernel, X, self.support_, self.support_vectors_,
                                 gamma, degree, coef0)
        if self._with_bias:
            columns = np.hstack([columns, np.ones((X.shape[0], 1))])
        return columns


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
    gamma : "scale", "auto" or float, default="scale"
        Width of "rbf" and scale of "poly", a positive finite float. "scale"
        is ``1 / (n_features * X.var())`` (1 for a constant ``X``) and
        "auto" is ``1 / n_features``, as in scikit-learn's SVR. When "scale"
        would over- or underflow (inputs near 1e-150 or 1e+150 and beyond),
        ``fit`` raises ValueError rather than guess.
    degree : int, default=3
        Degree of the "poly" kernel ``(gamma <x, y> + coef0) ** degree``.
    coef0 : float, default=0.0
        Constant term of the "poly" kernel.
    use_bias : bool, default=True
        Add a constant basis function with an almost flat prior. It is in the
        model from the start and never pruned; its weight is ``intercept_``.
    max_iter : int, default=1000
        Iteration budget of the engine: each iteration adds, re-estimates or
        deletes one basis function.
"""

_SHARED_SWITCHES = """\
    prioritize_addition : bool, default=False
        When some candidate can be added, prefer additions to re-estimations.
    prioritize_deletion : bool, default=True
        When some basis function can be deleted, prefer deletions. This keeps
        the model small while it grows.
    verbose : bool, default=False
        Let the engine print its progress on the process's standard output.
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
{_SHARED_SWITCHES}
    Attributes
    ----------
    support_ : ndarray of shape (n_selected,)
        Ascending indices of the selected training points; for
        ``kernel="linear"`` of the selected features.
    support_vectors_ : ndarray of shape (n_selected, n_features_in_)
        The selected training rows. For ``kernel="linear"`` the unit vectors
        of the selected features (the basis function of feature ``j`` is
        ``x @ e_j``); for ``kernel="precomputed"`` an empty array, as the
        training inputs are never seen.
    coef_ : ndarray of shape (n_selected,)
        Posterior mean of the weights of the selected basis functions, in
        the order of ``support_``.
    intercept_ : float
        Posterior mean of the bias weight; 0.0 when ``use_bias=False``.
    alpha_ : ndarray of shape (n_selected,)
        Prior precisions of the weights in ``coef_``. (scikit-learn's own
        Bayesian models call these ``lambda_``.) The bias has an almost flat
        prior and is not listed.
    beta_ : float
        Noise precision, ``1 / noise variance``. (scikit-learn's own Bayesian
        models call this ``alpha_``.)
    sigma_ : ndarray of shape (n_selected + 1, n_selected + 1)
        Posterior covariance of ``[*coef_, intercept_]``, the bias last; of
        shape ``(n_selected, n_selected)`` over ``coef_`` alone when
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
    ``phi(x) @ [*coef_, intercept_]`` and variance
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
    exactly, without running the engine: no basis function is selected,
    ``intercept_`` is the constant, ``n_iter_`` is 0, ``converged_`` is True
    and the trace is empty. The data then say nothing about the noise:
    ``beta_`` is ``1 / noise_std**2`` when ``noise_std`` is given, otherwise
    the inverse square of the targets' rounding error,
    ``1 / (eps * |y|)**2`` with ``eps`` the machine epsilon (``|y|`` taken
    as 1 for zero targets).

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

    def __init__(self, *, kernel="rbf", gamma="scale", degree=3, coef0=0.0, use_bias=True,
                 max_iter=1000, noise_std=None, fixed_noise=False, prioritize_addition=False,
                 prioritize_deletion=True, verbose=False):
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.use_bias = use_bias
        self.max_iter = max_iter
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose

    def fit(self, X, y):
        """Select basis functions and compute their posterior.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs; with ``kernel="precomputed"`` the square kernel
            matrix between the training points.
        y : array-like of shape (n_samples,)
            Real targets.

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
        """
        self._check_common_params()
        self._check_noise_params()
        X, y = validate_data(self, X, y, dtype=np.float64, y_numeric=True,
                             ensure_min_samples=2)
        basis, columns = self._candidates(X)
        offset, scale, targets = _target_scaling(y, self.use_bias)
        if targets is None:
            self._fit_exact_constant(X, offset)
            return self
        tiny = np.finfo(np.float64).tiny
        with np.errstate(over="ignore", under="ignore"):
            square = np.float64(scale) * scale
        if not tiny <= square < np.inf:
            raise ValueError(
                f"{type(self).__name__}: the targets spread over {scale:.3g} (root mean square "
                f"about their {'mean' if self.use_bias else 'zero'}); posterior variances scale "
                f"with its square, which leaves double precision; rescale y")
        with np.errstate(over="ignore", under="ignore"):
            noise = None if self.noise_std is None else float(np.float64(self.noise_std) / scale)
            usable_noise = noise is None or tiny <= np.float64(noise) * noise < np.inf
        if not usable_noise:
            raise ValueError(
                f"noise_std={self.noise_std!r} is too extreme next to the spread of y "
                f"({scale:.3g}) for double precision")
        settings = self._engine_settings()
        settings.update(fixed_noise=bool(self.fixed_noise), noise_std=noise)
        out = _run_engine(int(Likelihood.Gaussian), settings, basis, targets)
        part = _split_result(out, basis)
        # Back from the standardised targets to y = offset + scale * targets:
        # weights scale with y, precisions and the noise precision with 1/y^2,
        # and the Gaussian density of y carries the Jacobian scale^-N.
        part["coef"] = part["coef"] * scale
        part["intercept"] = offset + part["intercept"] * scale
        part["alpha"] = part["alpha"] / square
        part["sigma"] = part["sigma"] * square
        part["trace"] = part["trace"] - y.shape[0] * np.log(scale)
        beta = float(out["beta"]) / square
        _check_posterior(self, part, beta)
        self._store_posterior(X, columns[part["support"]], part, beta)
        return self

    def _check_noise_params(self):
        _check_bool("fixed_noise", self.fixed_noise)
        noise = self.noise_std
        if noise is not None and (not isinstance(noise, numbers.Real) or isinstance(noise, bool)
                                  or not 0 < noise < np.inf):
            raise ValueError(
                f"noise_std must be positive and finite, or None; got {noise!r}")
        if self.fixed_noise and noise is None:
            raise ValueError("noise_std must be set when fixed_noise is true")

    def _fit_exact_constant(self, X, offset):
        """The model of targets the bias (or the zero function) fits exactly.

        No basis function can explain anything, so none is selected and the
        engine is not run. The data say nothing about the noise either: it
        is noise_std when given, otherwise the rounding error of the targets,
        machine epsilon times their magnitude (epsilon itself for zeros).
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
            sigma = np.full((1, 1) if self.use_bias else (0, 0), 1.0 / (beta * X.shape[0]))
        tiny = np.finfo(np.float64).tiny
        if not (tiny <= beta < np.inf and np.all(sigma >= tiny)):
            source = (f"noise_std={self.noise_std!r}" if self.noise_std is not None else
                      f"the rounding error of constant targets of magnitude {magnitude:.3g}")
            raise ValueError(
                f"{type(self).__name__}: the noise precision from {source} leaves double "
                f"precision; rescale y")
        part = {"coef": np.empty(0), "intercept": offset if self.use_bias else 0.0,
                "alpha": np.empty(0), "sigma": sigma, "n_iter": 0, "converged": True,
                "trace": np.empty(0)}
        _check_posterior(self, part, beta)
        self._store_posterior(X, np.empty(0, dtype=np.int64), part, beta)

    def _store_posterior(self, X, support, part, beta):
        self.support_ = support
        self.support_vectors_ = self._support_vectors(X, self.support_)
        self.coef_ = part["coef"]
        self.intercept_ = float(part["intercept"])
        self.alpha_ = part["alpha"]
        self.beta_ = float(beta)
        self.sigma_ = part["sigma"]
        self.n_iter_ = part["n_iter"]
        self.converged_ = part["converged"]
        self.log_marginal_likelihood_ = part["trace"]

    def predict(self, X, return_std=False):
        """Predictive mean and, if asked, predictive standard deviation.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them and
            the training points, of shape ``(n_samples, n_training_samples)``.
        return_std : bool, default=False
            Also return ``sqrt(1 / beta_ + phi(x) @ sigma_ @ phi(x))``, the
            standard deviation of a new noisy observation at ``x``.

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
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        phi = self._design(X)
        weights = np.append(self.coef_, self.intercept_) if self._with_bias else self.coef_
        with np.errstate(over="ignore", invalid="ignore"):
            mean = _check_finite_output(self, phi @ weights)
            if not return_std:
                return mean
            # O(n * M^2): only the diagonal of phi sigma phi^T is needed.
            variance = 1.0 / self.beta_ + np.einsum("ij,jk,ik->i", phi, self.sigma_, phi)
            return mean, _check_finite_output(self, np.sqrt(variance))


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
        (a Dask cluster, for instance); -1 means all processors.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    support_ : ndarray of shape (n_selected,)
        Ascending indices of the training points (for ``kernel="linear"``:
        of the features) selected by at least one of the binary problems.
    support_vectors_ : ndarray of shape (n_selected, n_features_in_)
        The selected training rows; the unit vectors of the selected features
        for ``kernel="linear"``; empty for ``kernel="precomputed"``.
    coef_ : ndarray of shape (n_problems, n_selected)
        Posterior mode of the weights of ``support_``, one row per binary
        problem: a single row for two classes (the evidence for
        ``classes_[1]``), one row per class for more. A basis function that
        a problem did not select has weight 0 there.
    intercept_ : ndarray of shape (n_problems,)
        Posterior mode of each problem's bias weight; zeros when
        ``use_bias=False``.
    alpha_ : ndarray of shape (n_problems, n_selected)
        Prior precisions of the weights in ``coef_`` (scikit-learn's own
        Bayesian models call these ``lambda_``); ``inf`` where a problem
        pruned the function, which is what pins its weight to 0.
    sigma_ : ndarray of shape (n_problems, n_selected + 1, n_selected + 1)
        Laplace posterior covariance of ``[*coef_[k], intercept_[k]]`` for
        each problem ``k``, the bias last (without the bias entry when
        ``use_bias=False``). Rows and columns of pruned functions are 0.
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
    Gaussian with mean ``mu_a = phi(x) @ [*coef_, intercept_]`` and variance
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

    def __init__(self, *, kernel="rbf", gamma="scale", degree=3, coef0=0.0, use_bias=True,
                 max_iter=1000, prioritize_addition=False, prioritize_deletion=True,
                 verbose=False, n_jobs=None):
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.use_bias = use_bias
        self.max_iter = max_iter
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Select basis functions and compute their Laplace posterior.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs; with ``kernel="precomputed"`` the square kernel
            matrix between the training points.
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
        """
        self._check_common_params()
        X, y = validate_data(self, X, y, dtype=np.float64, ensure_min_samples=2)
        check_classification_targets(y)
        self.classes_, encoded = np.unique(y, return_inverse=True)
        if self.classes_.size < 2:
            raise ValueError(
                f"{type(self).__name__} needs samples of at least 2 classes, "
                f"but the data contains only one class: {self.classes_[0]!r}")
        basis, columns = self._candidates(X)
        if self.classes_.size == 2:
            problems = [encoded == 1]
        else:
            problems = [encoded == k for k in range(self.classes_.size)]
        settings = self._engine_settings()
        outs = Parallel(n_jobs=self.n_jobs)(
            delayed(_run_engine)(int(Likelihood.Bernoulli), settings, basis,
                                 problem.astype(np.float64))
            for problem in problems)
        parts = [_split_result(out, basis) for out in outs]
        for part in parts:
            _check_posterior(self, part)
            part["support"] = columns[part["support"]]
        self._set_posterior(parts, X)
        return self

    def _set_posterior(self, parts, X):
        # One shared support, so prediction evaluates each kernel column once
        # for all problems; a problem's pruned functions get weight 0,
        # precision inf and variance 0, which is exactly the pruned prior.
        support = np.unique(np.concatenate([part["support"] for part in parts]))
        n_problems, n_selected = len(parts), support.size
        n_weights = n_selected + int(self._with_bias)
        self.support_ = support.astype(np.int64)
        self.support_vectors_ = self._support_vectors(X, self.support_)
        self.coef_ = np.zeros((n_problems, n_selected))
        self.intercept_ = np.zeros(n_problems)
        self.alpha_ = np.full((n_problems, n_selected), np.inf)
        self.sigma_ = np.zeros((n_problems, n_weights, n_weights))
        for k, part in enumerate(parts):
            position = np.searchsorted(support, part["support"])
            self.coef_[k, position] = part["coef"]
            self.alpha_[k, position] = part["alpha"]
            self.intercept_[k] = part["intercept"]
            if self._with_bias:
                position = np.append(position, n_selected)
            self.sigma_[k][np.ix_(position, position)] = part["sigma"]
        self.n_iter_ = np.array([part["n_iter"] for part in parts])
        self.converged_ = np.array([part["converged"] for part in parts])
        self.log_marginal_likelihood_ = [part["trace"] for part in parts]

    def decision_function(self, X):
        """Moderated log-odds of each problem.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them and
            the training points.

        Returns
        -------
        scores : ndarray of shape (n_samples,) or (n_samples, n_classes)
            ``mu_a / sqrt(1 + pi * var_a / 8)``: for two classes the log-odds
            of ``classes_[1]``, positive where it is predicted; for more, one
            column per class against the rest.
        """
        check_is_fitted(self)
        X = validate_data(self, X, dtype=np.float64, reset=False)
        phi = self._design(X)
        weights = self.coef_
        if self._with_bias:
            weights = np.hstack([weights, self.intercept_[:, None]])
        with np.errstate(over="ignore", invalid="ignore"):
            mean = phi @ weights.T
            # O(n * problems * M^2): only the diagonals of phi sigma_k phi^T.
            variance = np.einsum("ij,kjl,il->ik", phi, self.sigma_, phi)
            scores = _check_finite_output(self, mean / np.sqrt(1.0 + np.pi * variance / 8.0))
        return scores.ravel() if self.classes_.size == 2 else scores

    def predict_proba(self, X):
        """Class probabilities that account for the uncertainty of the weights.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them and
            the training points.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Columns in the order of ``classes_``; each row sums to one.
        """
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
        scores = self.decision_function(X)
        if self.classes_.size == 2:
            return self.classes_[(scores > 0).astype(np.intp)]
        return self.classes_[np.argmax(scores, axis=1)]
