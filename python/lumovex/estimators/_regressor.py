"""LumoVexRegressor: sparse Bayesian regression with predictive uncertainty."""

import warnings
from typing import NamedTuple

import numpy as np
from scipy import sparse
from sklearn.base import RegressorMixin
from sklearn.utils.metaestimators import available_if
from sklearn.utils.validation import _check_sample_weight, validate_data

from _lumovex_bindings import Likelihood

from .. import _dask
from .._kernels import basis_statistics, kernel_diagonal, kernel_matrix, resolve_centers
from .._numerics import SMALLEST_NORMAL
from .._validation import check_bool, check_finite_output, check_posterior, is_number
from ._base import CENTER_PARAMETERS, SHARED_PARAMETERS, SHARED_SWITCHES, DesignParams, _LumoVexBase
from ._engine_run import EngineRun, Statistics, embed, run_engine, target_scaling, weighted_problem

# The regressor fits from sufficient statistics once there are this many
# times more samples than candidates. Forming B^T B costs N K^2 / 2
# multiply-adds and its square root about 10 K^3, once; the engine then
# works on K + 2 rows instead of N. benchmarks/bench_statistics.py, 1000
# iterations: at K = 1000 the paths are even at N = 2K and the statistics
# are 1.4x faster at N = 4K and 4.5x at N = 16K. Above the ratio no N x K
# matrix is held at all.
_STATISTICS_MIN_RATIO = 4


class BatchSums(NamedTuple):
    """What partial_fit and a Dask fit sum over their batches of rows, and the
    set-up of the fit that the first batch decided."""

    seen: dict  # n_features_in_ (and feature_names_in_) of the first batch
    design: DesignParams
    centers: np.ndarray
    shift: float  # the targets are summed as y - shift
    n_features: int
    n: int = 0
    sum: float = 0.0
    sum_squares: float = 0.0
    gram: np.ndarray = 0.0  # B^T B
    basis_targets: np.ndarray = 0.0  # B^T (y - shift)
    basis_sums: np.ndarray = 0.0  # B^T 1


def _output_dtype(X):
    """float32 predictions for float32 inputs, float64 otherwise."""
    return np.float32 if getattr(X, "dtype", None) == np.float32 else np.float64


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
{SHARED_PARAMETERS}    noise_std : float or None, default=None
        Noise standard deviation to start from, in the units of ``y``:
        positive and finite. None starts from a tenth of the standard
        deviation of ``y``.
    fixed_noise : bool, default=False
        Keep the noise at ``noise_std`` instead of re-estimating it; needs
        ``noise_std``.
{SHARED_SWITCHES}{CENTER_PARAMETERS}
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

    def __init__(
        self,
        *,
        kernel="rbf",
        gamma="median",
        degree=3,
        coef0=0.0,
        use_bias=True,
        max_iter=5000,
        noise_std=None,
        fixed_noise=False,
        prioritize_addition=False,
        prioritize_deletion=True,
        verbose=False,
        centers=None,
        random_state=None,
    ):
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
            if sample_weight is not None:
                raise ValueError(
                    f"{type(self).__name__}: sample_weight is not supported with a Dask X; "
                    "fit on in-memory arrays to weight the rows"
                )
            return self._fit_dask(X, y)
        self._check_common_params()
        self._check_noise_params()
        X, y, seen = self._validate_training_data(X, y, y_numeric=True)
        rows, weights = None, None
        if sample_weight is not None:
            weights = _check_sample_weight(
                sample_weight, X, dtype=np.float64, ensure_non_negative=True
            )
            rows = np.flatnonzero(weights > 0)
            if rows.size < 2:
                raise ValueError(
                    f"{type(self).__name__}: sample_weight leaves {rows.size} sample(s) of "
                    f"positive weight; at least 2 are needed"
                )
            if rows.size == X.shape[0]:
                rows = None
            else:
                # A row of weight 0 is no data: it and its candidate go.
                X, y, weights = X[rows], y[rows], weights[rows]
                if self.kernel == "precomputed":
                    X = X[:, rows]
        design, centers = self._design(X)
        offset, scale, targets = target_scaling(y, design.use_bias, weights)
        # Weighted and sparse fits build the candidate matrix itself.
        if (
            weights is None
            and not sparse.issparse(X)
            and design.kernel not in ("linear", "precomputed")
            and X.shape[0] >= _STATISTICS_MIN_RATIO * centers.shape[0]
        ):
            basis, candidates = self._candidate_statistics(X, design, centers, targets)
        else:
            basis, candidates = self._candidates(X, design, centers)
        if targets is None:
            total = y.shape[0] if weights is None else weights.sum()
            run = self._exact_constant(total, offset, design.use_bias)
        else:
            run = self._run_standardised(basis, targets, offset, scale, design.use_bias, weights)
            self._warn_if_noise_collapsed(run, y, weights)
            run = run._replace(support=candidates[run.support])
        augmentation = self._augmentation_data(X, y, weights, design, centers, run)
        if rows is not None and design.kernel == "precomputed":
            run = run._replace(support=rows[run.support])  # columns of the caller's kernel matrix
        self._commit_run(seen, design, centers, X.shape[1], run, {"_augmentation": augmentation})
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

    def _warn_if_noise_collapsed(self, run, y, weights):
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
        used = np.sum(1.0 - run.alpha * np.diag(run.sigma)[: run.alpha.size])
        used += bool(self.use_bias)
        if n - used >= 0.5 * n:
            return
        spread = np.sqrt(np.cov(y, aweights=weights))
        warnings.warn(
            f"{type(self).__name__}: the learned noise collapsed: {run.support.size} of "
            f"{n} points kept, using {used:.0f} of the {n} degrees of freedom, noise std "
            f"{1 / np.sqrt(run.beta):.3g} against a target std of {spread:.3g}; the model "
            f"interpolates the noise and return_std is far too small. Use a wider kernel "
            f"(smaller gamma, chosen by cross-validation) or fix the noise "
            f"(fixed_noise=True with noise_std)",
            UserWarning,
            stacklevel=3,
        )

    def _commit_run(self, seen, design, centers, n_features, run, extra=None, stacklevel=4):
        coef, alpha, sigma = embed(run, run.support, design, n_features)
        self._commit(
            seen,
            design,
            centers,
            run.support,
            {
                "coef_": coef,
                "intercept_": run.intercept,
                "alpha_": alpha,
                "beta_": run.beta,
                "sigma_": sigma,
                "n_iter_": run.n_iter,
                "converged_": run.converged,
                "log_marginal_likelihood_": run.trace,
                "_augmentation": None,
                **(extra or {}),
            },
        )
        self._warn_at_limit([run], stacklevel=stacklevel)

    def _has_fixed_centres(self):
        return not (
            self.centers is None
            or is_number(self.centers)
            or isinstance(self.centers, (str, bytes))
        )

    @available_if(_has_fixed_centres)
    def partial_fit(self, X, y):
        """Add a batch of samples to the fit; only with an array of ``centers``.

        The sufficient statistics of every batch since the first call (or
        since the last ``fit``) are summed, and the model is fitted from the
        sum, starting from the model of the earlier batches (their selection
        and precisions) rather than from one function: each call costs the
        few actions the new rows call for. The model is a fixed point of the
        algorithm on all the batches, as ``fit``'s is, though not
        necessarily the same one. The centres, kernel and noise settings are
        those of the first call.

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
        # The model of the earlier batches: the support (rows of centers_) and
        # precisions on the scale of y.
        start = None if sums is None else (self.support_, self.alpha_)
        if sums is None:
            self._check_common_params()
            self._check_noise_params()
            if self.kernel in ("linear", "precomputed") or self.gamma in ("scale", "median"):
                raise ValueError(
                    f"partial_fit needs a kernel with centres and a gamma that does not depend "
                    f'on the data (a float or "auto"); got kernel={self.kernel!r}, '
                    f"gamma={self.gamma!r}"
                )
            X, y, seen = self._validate_training_data(X, y, y_numeric=True)
            design, centers = self._design(X)
            # Targets are summed about the first batch's mean, so that a large
            # offset does not swamp their spread in the sums of squares.
            shift = float(y.mean()) if design.use_bias else 0.0
            sums = BatchSums(seen, design, centers, shift, X.shape[1])
        else:
            X, y = validate_data(self, X, y, dtype=np.float64, reset=False, y_numeric=True)
        design, centers = sums.design, sums.centers
        shifted = y - sums.shift
        gram, basis_targets, basis_sums = basis_statistics(
            design.kernel, X, centers, shifted, design.gamma, design.degree, design.coef0
        )
        sums = sums._replace(
            n=sums.n + X.shape[0],
            sum=sums.sum + float(shifted.sum()),
            sum_squares=sums.sum_squares + float(shifted @ shifted),
            gram=sums.gram + gram,
            basis_targets=sums.basis_targets + basis_targets,
            basis_sums=sums.basis_sums + basis_sums,
        )
        self._fit_sums(sums, start=start)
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
                f"training row would make the statistics {X.shape[0]} x {X.shape[0]}"
            )
        X, y = _dask.rows_only(owner, X, y)
        design = DesignParams(
            self.kernel,
            _dask.resolve_gamma(self.gamma, X),
            self.degree,
            self.coef0,
            bool(self.use_bias),
        )
        centers = resolve_centers(self.centers, design.kernel, X, self.random_state)
        centers = np.asarray(centers.compute() if _dask.is_dask_array(centers) else centers)
        shift = float(y.mean().compute()) if design.use_bias else 0.0
        sums = BatchSums(
            {"n_features_in_": X.shape[1]},
            design,
            centers,
            shift,
            X.shape[1],
            **_dask.summed_statistics(X, y, design, centers, shift),
        )
        self._fit_sums(sums, stacklevel=6)
        self.__dict__.pop("_batch_sums", None)
        return self

    def _fit_sums(self, sums, stacklevel=5, start=None):
        """Fit and commit the model of summed batch statistics (see partial_fit).

        stacklevel of a warning points at the caller of the public method;
        start, when given, is (support, alpha) of a model to start from, on the
        scale of y.
        """
        design = sums.design
        offset, scale, statistics, candidates = self._standardised_sums(sums)
        if statistics is None:
            run = self._exact_constant(sums.n, offset, design.use_bias)
        else:
            engine_start = None
            if start is not None and start[0].size:
                # Columns of the statistics are the candidates with a nonzero
                # column; a start's function that has none now is left out.
                support, alpha = start
                position = np.searchsorted(candidates, support)
                found = (position < candidates.size) & (
                    candidates[np.minimum(position, candidates.size - 1)] == support
                )
                if found.any():
                    engine_start = (position[found], alpha[found] * (scale * scale))
            run = self._run_standardised(
                statistics, None, offset, scale, design.use_bias, start=engine_start
            )
            run = run._replace(support=candidates[run.support])
        self._commit_run(
            sums.seen, design, sums.centers, sums.n_features, run, stacklevel=stacklevel
        )

    def _standardised_sums(self, sums):
        """(offset, scale, statistics, candidates) of the summed batches.

        The statistics are those of the standardised targets of fit,
        (y - offset) / scale, obtained from the sums of the shifted targets
        d = y - shift: with a bias, offset = shift + mean(d) and scale the
        root mean square of d - mean(d); without one, offset = 0 and scale
        the root mean square of y. None for targets fitted exactly.
        """
        n, design = sums.n, sums.design
        centre = sums.sum / n if design.use_bias else 0.0
        spread = np.sqrt(max(sums.sum_squares - sums.sum * centre, 0.0) / n)
        offset = sums.shift + centre
        candidates = np.flatnonzero(np.diag(sums.gram) > 0)
        self._check_candidates_left(candidates.size, design)
        if spread == 0:
            return offset, 0.0, None, candidates
        keep = np.ix_(candidates, candidates)
        statistics = Statistics(
            gram=sums.gram[keep],
            basis_targets=(sums.basis_targets[candidates] - centre * sums.basis_sums[candidates])
            / spread,
            targets_sum_squares=float(n),
            targets_sum=(sums.sum - n * centre) / spread,
            n_samples=n,
            basis_sums=sums.basis_sums[candidates],
        )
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
            design.kernel, X, centers, targets, design.gamma, design.degree, design.coef0
        )
        candidates = np.flatnonzero(np.diag(gram) > 0)
        self._check_candidates_left(candidates.size, design)
        if candidates.size < gram.shape[0]:
            gram = gram[np.ix_(candidates, candidates)]
            basis_targets, basis_sums = basis_targets[candidates], basis_sums[candidates]
        return Statistics(
            gram,
            basis_targets,
            float(targets @ targets),
            float(targets.sum()),
            X.shape[0],
            basis_sums,
        ), candidates

    def _check_noise_params(self):
        check_bool("fixed_noise", self.fixed_noise)
        noise = self.noise_std
        if noise is not None and not (is_number(noise) and 0 < noise < np.inf):
            raise ValueError(f"noise_std must be positive and finite, or None; got {noise!r}")
        if self.fixed_noise and noise is None:
            raise ValueError("noise_std must be set when fixed_noise is true")

    def _run_standardised(self, basis, targets, offset, scale, use_bias, weights=None, start=None):
        """The engine's run on targets = (y - offset) / scale, on the scale of y.

        basis is the candidate matrix or its Statistics with these targets;
        start, (columns, alpha) on the engine's scale, warm-starts a run on
        Statistics.

        Returns the run (candidate indices into basis), beta included.
        """
        with np.errstate(over="ignore", under="ignore"):
            square = np.float64(scale) * scale
        if not SMALLEST_NORMAL <= square < np.inf:
            raise ValueError(
                f"{type(self).__name__}: the targets spread over {scale:.3g} (root mean square "
                f"about their {'mean' if use_bias else 'zero'}); posterior variances scale "
                f"with its square, which leaves double precision; rescale y"
            )
        with np.errstate(over="ignore", under="ignore"):
            noise = None if self.noise_std is None else float(np.float64(self.noise_std) / scale)
            usable_noise = noise is None or SMALLEST_NORMAL <= np.float64(noise) * noise < np.inf
        if not usable_noise:
            raise ValueError(
                f"noise_std={self.noise_std!r} is too extreme next to the spread of y "
                f"({scale:.3g}) for double precision"
            )
        settings = {
            **self._engine_settings(),
            "fixed_noise": bool(self.fixed_noise),
            "noise_std": noise,
        }
        # The log density of y is that of the standardised targets minus
        # N log(scale); with weights, plus 1/2 sum(log w), the Jacobian of
        # the row scaling (the reflection has none).
        shift = -basis.shape[0] * np.log(scale)
        bias_scale = 1.0
        if weights is not None:
            basis, targets, bias_scale = weighted_problem(basis, targets, weights, use_bias)
            shift += 0.5 * np.sum(np.log(weights))
        progress = self._progress(shift=shift, noise_scale=scale)
        run = run_engine(Likelihood.Gaussian, settings, basis, targets, progress, start=start)
        intercept, sigma = run.intercept, run.sigma
        if use_bias and bias_scale != 1.0:
            # The engine's bias column is c times the model's: its weight is c times larger.
            intercept /= bias_scale
            sigma = sigma.copy()
            sigma[-1, :] /= bias_scale
            sigma[:, -1] /= bias_scale
        # Back from the standardised targets to y = offset + scale * targets:
        # weights scale with y, precisions and the noise precision with 1/y^2,
        # and the Gaussian density of y carries the Jacobian scale^-N.
        run = run._replace(
            coef=run.coef * scale,
            intercept=offset + intercept * scale,
            alpha=run.alpha / square,
            sigma=sigma * square,
            trace=run.trace + shift,
            beta=run.beta / square,
        )
        check_posterior(self, run, regression=True)
        if progress is not None:
            progress.summary(run, run.trace[-1] if run.trace.size else np.nan)
        return run

    def _exact_constant(self, n_samples, offset, use_bias):
        """The model of targets the bias (or the zero function) fits exactly.

        No basis function can explain anything, so none is selected and the
        engine is not run. The data say nothing about the noise either: it
        is noise_std when given, otherwise the rounding error of the targets,
        machine epsilon times their magnitude (epsilon itself for zeros).
        Returns the run, as _run_standardised.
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
            source = (
                f"noise_std={self.noise_std!r}"
                if self.noise_std is not None
                else f"the rounding error of constant targets of magnitude {magnitude:.3g}"
            )
            raise ValueError(
                f"{type(self).__name__}: the noise precision from {source} leaves double "
                f"precision; rescale y"
            )
        return EngineRun(
            support=np.empty(0, dtype=np.int64),
            coef=np.empty(0),
            intercept=offset if use_bias else 0.0,
            alpha=np.empty(0),
            sigma=sigma,
            n_iter=0,
            converged=True,
            trace=np.empty(0),
            beta=float(beta),
        )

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
            dtype = _output_dtype(X)
            if not return_std:
                return _dask.map_rows(
                    lambda rows: self.predict(rows, augment=augment), X, dtype=dtype
                )
            # One pass per chunk gives both: the deviation needs the mean's kernel rows.
            both = _dask.map_rows(
                lambda rows: np.column_stack(self.predict(rows, True, augment)), X, 2, dtype
            )
            return both[:, 0], both[:, 1]
        X_checked = self._check_X(X)
        mean, variance = self._latent(X_checked, with_variance=return_std or augment)
        if augment:
            mean, variance = self._augmented(X_checked, mean, variance)
        dtype = _output_dtype(X)
        with np.errstate(over="ignore"):
            mean = check_finite_output(self, mean.astype(dtype, copy=False))
        if not return_std:
            return mean
        with np.errstate(over="ignore", invalid="ignore"):
            std = np.sqrt(1.0 / self.beta_ + variance).astype(dtype, copy=False)
        return mean, check_finite_output(self, std)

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
                f"training inputs (rbf, poly or a callable), not kernel={design.kernel!r}"
            )
        data = self._augmentation
        if data is None:
            raise ValueError(
                "augment=True needs the training data, which fits by partial_fit or on a Dask "
                "array do not keep; fit on a NumPy array"
            )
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
        b = new @ (w[:, None] * training_phi)  # O(n * N * M)
        sigma_b = b @ self.sigma_
        s_new = beta * ((new * new) @ data["weights"]) - beta**2 * np.sum(sigma_b * b, axis=1)
        q_new = beta * (new @ (w * (data["y"] - fitted_values)))
        phi = self._phi(X)
        e = own - beta * np.sum(phi * sigma_b, axis=1)
        precision = 1.0 / prior_variance + s_new
        return mean + e * q_new / precision, variance + e * e / precision
