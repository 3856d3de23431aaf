"""LumoVexRegressor: sparse Bayesian regression with predictive uncertainty."""

import copy
from typing import NamedTuple

import numpy as np
import scipy.linalg
from scipy import sparse
from sklearn.base import RegressorMixin
from sklearn.utils.metaestimators import available_if

from _lumovex_bindings import Likelihood

from .. import _dask
from .._kernels import (
    basis_statistics,
    candidate_count,
    has_centres,
    kernel_diagonal,
    kernel_entry,
    kernel_matrix,
)
from .._numerics import SMALLEST_NORMAL
from .._scales import scale_rows
from .._validation import (
    check_augment,
    check_basis_memory,
    check_batch_data,
    check_candidates_left,
    check_centers,
    check_dask_fit,
    check_dask_prediction,
    check_finite_output,
    check_first_batch,
    check_partial_fit_design,
    check_posterior,
    check_prediction_data,
    check_regressor_params,
    check_same_basis,
    check_statistics_design,
    check_training_data,
    is_number,
    weight_count,
)
from ._base import CENTER_PARAMETERS, SHARED_PARAMETERS, SHARED_SWITCHES, DesignParams, _LumoVexBase
from ._calibration import calibrates, fold_counts, function_variance_factor
from ._engine_run import (
    EngineRun,
    Statistics,
    centre_columns,
    embed,
    embed_all,
    kept_statistics,
    run_engine,
    target_scaling,
    uncentred,
)
from ._feedback import NoiseWatch, warn

# Square blocks of the candidate count a fit from statistics holds at its
# peak: the Gram matrix here, and in the engine its augmented copy, the
# square root's eigenvectors and the equivalent rows with their working copy.
_STATISTICS_BLOCKS = 5

# A fixed noise_std this many times below the residual std of the fit is
# reported: the run stopped far from what its functions can reach.
_NOISE_FAR_BELOW = 1e3

# The text of the last noise-collapse warning this process showed.
_last_collapse_warning = [None]

# The run that selects with learned scales holds the noise at this share of
# the Gaussian process's. At the process's own, measured on 300 rows, it kept
# too few functions on friedman3 (R^2 0.79 against the process's 0.84 at 200
# rows, 0.86 against 0.88 at 1000). Over ten draws of the suite
# (benchmarks/regression_suite.py --seed 0-9, calibrated intervals) 0.7 left
# friedman3 up to 0.053 below the process (200 rows, seed 3) and the mean NLPD
# 0.016 above it; 0.5 leaves no problem more than 0.030 below it, the mean
# NLPD 0.008 above it, and the same coverage. The in-memory and the
# statistics (Dask) routes of one default fit can end at different
# selections at either share: 400 rows of friedman1 with 40 drawn centres,
# seeds 0-9, on 6 seeds at 0.5 and 3 at 0.7, test R^2 at most 0.0023 and
# 0.0009 apart (benchmarks/route_agreement.py). Their statistics agree to
# rounding (1e-15 of the centred Gram matrix); the run is that sensitive: a
# relative change of 1e-15 in the Gram matrix moves the selection in 3-6 of
# 6 draws at either share (--perturb), the two runs' evidence parting from
# 1e-14 to 1e-9 within seven iterations of the same actions. The run on the
# kept columns learns the noise afterwards.
_SELECTION_NOISE = 0.5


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
    basis_params: dict = None  # partial_fit: the basis settings of its first call


_BASIS_PARAMS = ("kernel", "gamma", "degree", "coef0", "use_bias", "centers")


def _batch_not_added(error):
    """error, saying that the partial_fit call that raised it added nothing."""
    message = (
        f"{error} (partial_fit added nothing: this batch is not in the sums and the model is "
        f"the one before the call)"
    )
    try:
        return type(error)(message)
    except Exception:  # an exception type that takes other arguments keeps its own
        return error


def _held_out(run, kernel_rows, use_bias, y):
    """Squared errors, noise variance and function variances of a run at held-out rows.

    kernel_rows is the kernel between those rows and the run's centres.
    """
    phi = kernel_rows[:, run.support]
    weights = run.coef
    if use_bias:
        phi = np.column_stack([phi, np.ones(phi.shape[0])])
        weights = np.append(weights, run.intercept)
    function = ((phi @ run.sigma) * phi).sum(axis=1)  # O(n * M^2)
    return (y - phi @ weights) ** 2, 1.0 / run.beta, function


def _column_shift(sample, design, centers):
    """What a centred fit's statistics subtract from each candidate column:
    its mean over the rows the scales were learned on, known before the pass
    over all rows, so the sums are of nearly centred columns (see
    centre_columns). O(sample * K * n_features)."""
    return kernel_matrix(
        sample, centers, design.kernel, design.gamma, design.degree, design.coef0
    ).mean(axis=0)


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
    gamma_ : ndarray of shape (n_features_in_,), float or None
        The kernel width in use: with ``gamma="learn"`` and the "rbf"
        kernel one learned width per input; ``gamma`` itself when it is a
        float, or what "median", "scale" or "auto" gave on the training
        data; None for kernels without a width ("linear", "precomputed", a
        callable).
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
        True when the engine stopped by itself (its termination test or
        ``tol``), False when it ran out of ``max_iter`` or the fit ended
        because the learned noise collapsed.
    stopped_by_ : str
        The rule that ended the run: "converged" (the engine's own
        termination test), "tol", "max_iter" or "noise collapse".
    log_marginal_likelihood_ : ndarray of shape (n_iter_,)
        Log marginal likelihood of ``y`` (a density in the units of ``y``)
        after each iteration, without the constant ``-N/2 log(2 pi)``.
    function_variance_factor_ : float or ndarray of shape (n_outputs,)
        The factor, at least 1, by which ``predict`` multiplies the
        uncertainty of the weights in its variance (see Notes): fitted on
        held-out rows by ``fit`` with ``gamma="learn"`` and 20 to 1000
        observations, 1.0 otherwise.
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
    ``1 / beta_ + function_variance_factor_ * phi(x) @ sigma_ @ phi(x)``:
    noise plus the uncertainty of the function.

    ``phi(x) @ sigma_ @ phi(x)`` is the uncertainty of the kept functions'
    weights only: a model of a few functions knows nothing of the functions
    it left out, and on small problems that variance is 2-8 times too small,
    most of all at the edges of the data (friedman1 at 200 rows: its 90%
    intervals held 0.81-0.86 of the test targets over five draws, at 60 rows
    0.60-0.80). So with
    ``gamma="learn"`` and 20 to 1000 observations ``fit`` calibrates it: it
    refits the whole model on each of 10 folds' complement (the learned
    scales, the noise they came with and the centres held; every training
    row of the complement with ``centers=None``), predicts each held-out row
    from the refit that did not see it, and takes the factor of the function
    part, at least 1, that maximises the held-out log predictive density.
    ``beta_`` and ``sigma_`` remain the posterior's own. The folds are a
    fixed permutation, so the same data give the same factor; integer
    weights deal their repeated rows' copies to the folds as the repeated
    data's would be, other weights keep a row whole in one fold and weigh
    its held-out density by its weight; each column of a 2-D ``y`` has its
    own factor. It costs 10 refits of the sparse model: at 1000 rows at
    most about as much as learning the scales. ``partial_fit`` and Dask
    fits do not calibrate (1.0).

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

    ``sample_weight`` counts row ``i`` as ``w_i`` observations, as
    scikit-learn's convention is: integer weights give the model of the
    repeated rows, with the noise learned too (the noise estimate counts
    ``sum(w)`` observations, and the "median" and "scale" widths see the
    repeats). Row ``i`` has noise precision ``w_i * beta_``, so ``beta_`` is
    the precision of a row of weight 1, and a uniform weight ``c`` with
    ``noise_std`` fixed at ``s * sqrt(c)`` is the unweighted model with
    ``noise_std=s``. ``m`` and ``s`` above are then the weighted mean and
    root mean square, the bias prior has precision ``2**-52 * sum(w) / s**2``
    and ``log_marginal_likelihood_`` is the log density of ``y`` with row
    ``i`` observed ``w_i`` times. A weighted fit always runs on the K x K
    sufficient statistics (K candidates). The engine counts observations in
    whole numbers: with the noise learned, ``sum(w)`` is rounded to the
    nearest one (and must be at least 1). Rows of weight 0 are left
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
        gamma="learn",
        degree=3,
        coef0=0.0,
        use_bias=True,
        max_iter=5000,
        tol=3e-4,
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
        self.tol = tol
        self.noise_std = noise_std
        self.fixed_noise = fixed_noise
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    @_dask.dispatch("_fit_dask")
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
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Real targets; a Dask array is rechunked like the rows of ``X``.
            A 2-D ``y`` (NumPy) fits one model per column on one candidate
            basis, computed once: every fitted attribute then gains a first
            axis of length n_outputs (``coef_``, ``alpha_``, ``sigma_`` and
            ``intercept_``, ``beta_``, ``n_iter_``, ``converged_``,
            ``stopped_by_`` as arrays, ``log_marginal_likelihood_`` as a
            list, ``function_variance_factor_`` as an array), laid out on the
            union of the supports as the classifier's
            one-vs-rest problems are, and ``predict`` returns one column per
            output.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights: a row of weight ``w`` counts as ``w``
            observations, each of noise precision ``beta_``. Rows of weight
            0 are left out, and with ``centers=None`` so are their
            candidates. Not for Dask arrays. See Notes.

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
            interpolates the noise and ``return_std`` is far too small. With
            ``tol > 0`` the fit ends, with this warning, as soon as the kept
            functions use a third of them (``stopped_by_`` is "noise
            collapse"): such a width is a bad model, and a grid search scores
            it without waiting for the run to finish. Also when a fixed
            ``noise_std`` is more than 1000 times below the residual std the
            fit reached (the run may have stopped early).
        """
        check_regressor_params(self)
        X, y, seen = check_training_data(self, X, y, y_numeric=True, multi_output=True)
        X, y, weights, rows = self._positive_rows(X, y, sample_weight)
        design, centers, learned_noise = self._design(X, y, weights)
        if learned_noise is not None and design.use_bias:
            sample = scale_rows(X.shape[0], weights)  # the rows the scales were learned on
            design = design._replace(
                centred=True, column_shift=_column_shift(X[sample], design, centers)
            )
        # A 1-D y is the one-output case of a 2-D one: one path, one set of
        # warnings, laid out without the outputs' axis at the end.
        Y = y if y.ndim == 2 else y[:, None]
        if learned_noise is not None and y.ndim == 1:
            learned_noise = [learned_noise]
        runs, many_samples = self._fit_columns(X, Y, weights, rows, design, centers, learned_noise)
        factors = self._function_variance_factors(X, Y, weights, design, centers, learned_noise)
        # The fit owns what it keeps: a caller changing X or the centres
        # afterwards must not change the model.
        kept_centers = centers.copy()
        if y.ndim == 2:
            support, coef, alpha, sigma = embed_all(runs, design, X.shape[1])
            self._commit(
                seen,
                design,
                kept_centers,
                support,
                {
                    "coef_": coef,
                    "intercept_": np.array([run.intercept for run in runs]),
                    "alpha_": alpha,
                    "beta_": np.array([run.beta for run in runs]),
                    "sigma_": sigma,
                    "n_iter_": np.array([run.n_iter for run in runs]),
                    "converged_": np.array([run.converged for run in runs]),
                    "stopped_by_": np.array([run.stopped_by for run in runs]),
                    "log_marginal_likelihood_": [run.trace for run in runs],
                    "function_variance_factor_": factors,
                    "_augmentation": None,
                },
            )
            self._warn_at_limit(runs, np.arange(Y.shape[1]), problems="outputs")
        else:
            augmentation = None
            if not many_samples and kernel_entry(design.kernel).has_centres:
                inputs = kept_centers if centers is X else X.copy()
                augmentation = self._augmentation_data(inputs, y, weights)
            self._commit_run(
                seen,
                design,
                kept_centers,
                X.shape[1],
                runs[0],
                {"_augmentation": augmentation, "function_variance_factor_": float(factors[0])},
            )
        # A fit starts over: earlier batches of partial_fit are forgotten.
        self.__dict__.pop("_batch_sums", None)
        return self

    def _fit_columns(self, X, Y, weights, rows, design, centers, learned_noise=None, quiet=False):
        """One run per column of Y, all on one candidate basis; and whether
        the basis was the statistics of many more samples than candidates.

        The kernel (or its sufficient statistics, with the targets of every
        output at once) is computed once; each output then has its own
        standardisation and its own engine run. The runs' supports index
        the candidates (the caller's kernel columns for "precomputed").
        quiet leaves out the warnings about the noise (the refits of a
        calibration: the fit itself has said what there is to say).
        """
        scalings = [target_scaling(column, design.use_bias, weights) for column in Y.T]
        observations = Y.shape[0] if weights is None else float(weights.sum())
        # Far more samples than candidates: the statistics are the cheaper
        # route, and no N x K (nor N x n_features) array is kept.
        many_samples = X.shape[0] >= self._routes.statistics_min_ratio * candidate_count(
            X, centers, design.kernel
        )
        if weights is not None:
            # A weight counts as that many repeated rows, in the noise
            # estimate too, and only the statistics carry a sample count
            # that is not the number of rows; one pass per output.
            bases = [
                self._weighted_statistics(X, design, centers, targets, weights)
                for _, _, targets in scalings
            ]
        elif not sparse.issparse(X) and has_centres(design.kernel) and many_samples:
            targets = np.column_stack(
                [np.zeros(X.shape[0]) if t is None else t for _, _, t in scalings]
            )
            statistics, candidates = self._candidate_statistics(X, design, centers, targets)
            bases = [(basis, candidates, 1.0, 1.0) for basis in statistics]
        else:
            basis, candidates = self._candidates(X, design, centers)
            bases = [(basis, candidates, 1.0, 1.0)] * Y.shape[1]
        means = [None] * len(bases)
        if design.centred:
            centred = {}  # a matrix shared by every output is centred once
            for k, (basis, candidates, bias_scale, unit) in enumerate(bases):
                if id(basis) not in centred:
                    centred[id(basis)] = centre_columns(basis, bias_scale)
                basis, means[k], kept = centred[id(basis)]
                bases[k] = (basis, candidates[kept], bias_scale, unit)
        noises = [None] * Y.shape[1] if learned_noise is None else learned_noise
        runs = []
        for k, (column, (basis, candidates, bias_scale, unit)) in enumerate(zip(Y.T, bases)):
            offset, scale, targets = scalings[k]
            if targets is None:
                run = self._exact_constant(observations, offset, design.use_bias)
            else:
                check_candidates_left(self, candidates.size, design.use_bias)
                run = self._run_standardised(
                    basis,
                    targets,
                    offset,
                    scale,
                    design.use_bias,
                    observations,
                    bias_scale,
                    unit,
                    learned_noise=noises[k],
                )
                if not quiet:
                    self._warn_if_noise_collapsed(run, column, weights)
                    self._warn_if_noise_too_small(
                        run, basis, targets, offset, scale, observations, bias_scale, unit
                    )
                if means[k] is not None:
                    run = uncentred(run, means[k])
                run = run._replace(support=candidates[run.support])
            if rows is not None and kernel_entry(design.kernel).columns == "training point":
                run = run._replace(support=rows[run.support])  # the caller's kernel columns
            runs.append(run)
        return runs, many_samples

    def _function_variance_factors(self, X, Y, weights, design, centers, learned_noise):
        """The factor of the function part of the predictive variance, per column of Y.

        With learned input scales and at most CALIBRATION_ROWS observations
        (at least LEAST_ROWS), the whole fit is refitted on each of FOLDS
        folds' complement, with the scales, the noise they came with and the
        centres held (every training row of the fold's complement when the
        centres are the rows); each held-out row is then predicted by the
        refit that did not see it, and the factor (at least 1) maximises the
        held-out log predictive density (see _calibration). Weights count
        as repeated rows. Otherwise 1 for every column. O(FOLDS) refits.
        """
        observations = X.shape[0] if weights is None else float(weights.sum())
        factors = np.ones(Y.shape[1])
        if learned_noise is None or not calibrates(observations):
            return factors
        counts = fold_counts(X.shape[0], weights)
        refit = copy.copy(self)
        refit.verbose = False  # the refits are the fit's own business
        every_row = centers is X
        errors, noises, functions = [], [], []
        for held in counts:
            left = (1.0 if weights is None else weights) - held
            train, test = np.flatnonzero(left > 0), np.flatnonzero(held > 0)
            fold_centers, fold_design = centers, design
            if every_row:
                fold_centers = X[train]
                if design.column_shift is not None:  # one value per candidate, a row here
                    fold_design = design._replace(column_shift=design.column_shift[train])
            runs, _ = refit._fit_columns(
                X[train],
                Y[train],
                None if weights is None else left[train],
                None,
                fold_design,
                fold_centers,
                learned_noise,
                quiet=True,
            )
            phi = kernel_matrix(
                X[test], fold_centers, design.kernel, design.gamma, design.degree, design.coef0
            )  # O(n_test * n_train * n_features)
            fold = [_held_out(run, phi, design.use_bias, Y[test, k]) for k, run in enumerate(runs)]
            errors.append(np.column_stack([error for error, _, _ in fold]))
            noises.append(np.column_stack([np.full(test.size, noise) for _, noise, _ in fold]))
            functions.append(np.column_stack([function for _, _, function in fold]))
        weight_of = np.concatenate([held[held > 0] for held in counts])
        errors, noises, functions = (np.vstack(part) for part in (errors, noises, functions))
        for k in range(Y.shape[1]):
            factors[k] = function_variance_factor(
                errors[:, k], noises[:, k], functions[:, k], weight_of
            )
        return factors

    def _weighted_statistics(self, X, design, centers, targets, weights):
        """Statistics of the weighted problem for the engine.

        Row i counts w_i times: with W the weights over their mean u, gram =
        B^T W B, basis_targets = B^T W t, and the sample count is sum(w), so
        integer weights give the statistics of the repeated rows over u. The
        engine's noise precision is then u beta_ (its rows have precision
        w_i / u times its own), so the weights' scale never reaches the
        engine: a uniform weight gives it the unweighted problem with a
        larger count. The engine makes its bias column's squared length the
        count N = sum(w); it is given the bias column scaled by
        c = sqrt(N / sum(W)), whose weight is the model's intercept divided
        by c.

        Returns the statistics, the candidate indices, c and u.
        """
        owner = type(self).__name__
        total = float(weights.sum())
        count = weight_count(self, total)
        n_candidates = candidate_count(X, centers, design.kernel)
        check_basis_memory(
            owner,
            n_candidates,
            n_candidates,
            _STATISTICS_BLOCKS,
            "statistics of a weighted fit",
            kernel_entry(design.kernel).remedy,
        )
        unit = total / weights.size
        relative = weights / unit
        if targets is None:
            targets = np.zeros(X.shape[0])
        gram, basis_targets, basis_sums, shift, candidates = self._nonzero_statistics(
            X, design, centers, targets, relative
        )
        bias_scale = np.sqrt(count / relative.sum())
        statistics = Statistics(
            gram,
            basis_targets,
            float(relative @ (targets * targets)),
            float(bias_scale * (relative @ targets)),
            count,
            bias_scale * basis_sums,
            shift,
        )
        return statistics, candidates, float(bias_scale), unit

    def _augmentation_data(self, X, y, weights):
        """What predict needs to add a basis function at a new point.

        Only the training inputs, targets and row weights, as copies: the
        kept columns at the training points (O(N * M)) are rebuilt by predict
        when it is asked to augment. Fits from statistics (many more samples
        than candidates) keep none of it, so their model holds nothing of
        size N.
        """
        w = np.ones(y.shape[0]) if weights is None else weights.copy()
        return {"X": X, "y": y.copy(), "weights": w}

    def _warn_if_noise_collapsed(self, run, y, weights):
        """Warn when the kept functions leave the noise estimate less than half the data.

        Each kept weight uses gamma = 1 - alpha * sigma_ii of a degree of
        freedom (the bias one); the noise is estimated from what is left,
        N - sum(gamma), N the number of observations (the sum of the
        weights). When that is under half of N the model fits the noise
        itself, the noise estimate collapses and so does the predictive std.
        A fixed or held noise level cannot collapse (with learned scales the
        noise is held while selecting, and learned by the run that follows
        unless that collapses).
        The message names the settings, not the figures of the fit, so that
        the folds of a grid search at one setting share one warning (Python
        shows a repeated warning once).
        """
        if self.fixed_noise or run.noise_held:
            return
        n = y.shape[0] if weights is None else weights.sum()
        used = np.sum(1.0 - run.alpha * np.diag(run.sigma)[: run.alpha.size])
        used += bool(self.use_bias)
        if run.stopped_by != "noise collapse" and n - used >= 0.5 * n:
            return
        early = run.stopped_by == "noise collapse"
        gamma = f"{float(self.gamma):.4g}" if is_number(self.gamma) else repr(self.gamma)
        message = (
            f"{type(self).__name__}(kernel={self.kernel!r}, gamma={gamma}): the learned "
            f"noise collapsed: the kept functions use more than "
            f"{'a third' if early else 'half'} of the degrees of freedom of the data, so the "
            f"model fits the noise itself"
            + (" and the fit ended there" if early else ", and return_std is far too small")
            + "; use a wider kernel (smaller gamma, chosen by cross-validation) or fix the "
            "noise (fixed_noise=True with noise_std)"
        )
        # scikit-learn runs each fit of a search under its own copy of the
        # warning filters, which defeats Python's once-per-place rule; the
        # folds of one setting come one after the other, so a repeat of the
        # last collapse warning is the same advice again and is left out.
        if message == _last_collapse_warning[0]:
            return
        _last_collapse_warning[0] = message
        warn(message, UserWarning)

    def _warn_if_noise_too_small(
        self, run, basis, targets, offset, scale, observations, bias_scale, weight_unit
    ):
        """Warn when a fixed noise_std is far below the residuals of the fit.

        With the noise fixed far below what the kept functions can reach,
        every gain is dominated by the noise precision and the run can stop
        after a function or two with residuals many orders of magnitude above
        noise_std. The residual std compared is the one the learned noise
        would take, sqrt(weighted residual sum of squares / (N -
        sum(gamma))). Below about 1e-6 of the targets' spread the residuals
        from statistics are rounding, so nothing is said there.
        """
        if not self.fixed_noise:
            return
        spread = self._residual_std(
            run, basis, targets, offset, scale, observations, bias_scale, weight_unit
        )
        noise = self.noise_std / scale
        if spread < 1e-6 or spread < _NOISE_FAR_BELOW * noise:
            return
        warn(
            f"{type(self).__name__}: the fixed noise_std={self.noise_std:.3g} is far below "
            f"the residual std the fit reached ({spread * scale:.3g}, with "
            f"{run.support.size} functions kept after {run.n_iter} iterations); so small a "
            f"noise can stop the engine early and makes return_std far too small. Pass a "
            f"noise_std near the residuals, or learn the noise (fixed_noise=False)",
            UserWarning,
        )

    def _residual_std(
        self, run, basis, targets, offset, scale, observations, bias_scale, weight_unit
    ):
        """The residual std of a run, in units of scale: the noise std the
        learned noise would take at its selection, sqrt(weighted residual sum
        of squares / (N - sum(gamma)))."""
        coef = run.coef / scale  # the standardised problem's weights
        bias = (run.intercept - offset) / scale if self.use_bias else 0.0
        if isinstance(basis, Statistics):
            # t'Wt - 2 v'P'Wt + v'P'WPv with P = [B, 1] and v = [coef, bias];
            # the statistics carry the bias column times bias_scale and the
            # weights over weight_unit.
            c = bias_scale
            gram = basis.gram[np.ix_(run.support, run.support)]
            sums = basis.basis_sums[run.support] / c if self.use_bias else np.zeros(coef.size)
            squares = weight_unit * (
                basis.targets_sum_squares
                - 2 * (coef @ basis.basis_targets[run.support] + bias * basis.targets_sum / c)
                + coef @ gram @ coef
                + 2 * bias * (coef @ sums)
                + bias * bias * basis.n_samples / (c * c)
            )
        else:
            residual = targets - basis[:, run.support] @ coef - bias
            squares = residual @ residual
        used = np.sum(1.0 - run.alpha * np.diag(run.sigma)[: run.alpha.size]) + bool(self.use_bias)
        return np.sqrt(max(squares, 0.0) / max(observations - used, 1.0))

    def _commit_run(self, seen, design, centers, n_features, run, extra=None):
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
                "stopped_by_": run.stopped_by,
                "log_marginal_likelihood_": run.trace,
                "function_variance_factor_": 1.0,
                "_augmentation": None,
                **(extra or {}),
            },
        )
        self._warn_at_limit([run])

    def _centres_setting(self, n_rows):
        """centers=None chooses by the number of rows (see Routes.centres_by_size)."""
        if self.centers is None and has_centres(self.kernel):
            return self._routes.centres_by_size(n_rows)
        return self.centers

    def _partial_fit_available(self):
        # scikit-learn's "has no attribute" is raised from this reason.
        check_partial_fit_design(self)
        return True

    @available_if(_partial_fit_available)
    def partial_fit(self, X, y):
        """Add a batch of samples to the fit; needs an int or an array of ``centers``.

        The sufficient statistics of every batch since the first call (or
        since the last ``fit``) are summed, and the model is fitted from the
        sum, starting from the model of the earlier batches (their selection
        and precisions) rather than from one function: each call costs the
        few actions the new rows call for. The model is a fixed point of the
        algorithm on all the batches, as ``fit``'s is, though not
        necessarily the same one. An int ``centers`` draws that many rows of
        the first batch. The basis is that of the first call:
        changing ``kernel``, ``gamma``, ``degree``, ``coef0``, ``use_bias``
        or ``centers`` afterwards raises ValueError (``fit`` starts over).
        The other settings (the noise, ``max_iter``, the priorities,
        ``verbose``) are read at every call and apply to the refit from all
        the batches so far.

        Every call fits the model on all the batches so far, which, as for
        ``fit``, needs at least 2 samples: the first batch must hold 2 or
        more, any later one may hold a single row.

        A call that raises adds nothing: the batch is not in the sums and
        the model is the one before the call, so the caller may send the
        batch again. Its message says so.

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
        AttributeError
            On access, for settings without it: a kernel without centres,
            ``centers=None`` (every training row, which later batches would
            add to), ``gamma="learn"``, "scale" or "median" (they depend on
            the data of the first batch only); raised from an AttributeError
            that says which.
        ValueError
            As ``fit``; also for a change of the basis settings since the
            first call.
        """
        try:
            return self._add_batch(X, y)
        except Exception as error:
            wrapped = _batch_not_added(error)
            if wrapped is error:
                raise
            raise wrapped from error

    def _add_batch(self, X, y):
        """partial_fit's work; the sums and the model change only once the refit succeeded."""
        check_regressor_params(self)
        sums = self.__dict__.get("_batch_sums")
        # The model of the earlier batches: the support (rows of centers_) and
        # precisions on the scale of y.
        start = None if sums is None else (self.support_, self.alpha_)
        if sums is None:
            X, y, seen = check_training_data(self, X, y, min_samples=1, y_numeric=True)
            check_first_batch(self, X)
            design, centers, _ = self._design(X, y)
            # Targets are summed about the first batch's mean, so that a large
            # offset does not swamp their spread in the sums of squares.
            shift = float(y.mean()) if design.use_bias else 0.0
            sums = BatchSums(
                seen, design, centers.copy(), shift, X.shape[1], basis_params=self._basis_params()
            )
        else:
            check_same_basis(self, sums.basis_params)
            X, y = check_batch_data(self, X, y)
        design, centers = sums.design, sums.centers
        # Sums that overflow are refused by _standardised_sums, with a message.
        with np.errstate(over="ignore", invalid="ignore"):
            shifted = y - sums.shift
            gram, basis_targets, basis_sums = basis_statistics(
                X, centers, shifted, design.kernel, design.gamma, design.degree, design.coef0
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

    def _basis_params(self):
        """The parameters that decide the candidate basis, as partial_fit's first call saw them."""
        params = {name: getattr(self, name) for name in _BASIS_PARAMS}
        params["centers"] = np.array(params["centers"])  # a copy: the caller's may change
        return params

    def _fit_dask(self, X, y, sample_weight=None):
        """fit for a Dask X chunked by rows: statistics per chunk, summed up a tree.

        Needs centres (an int or an array): every training row as a centre
        would make the statistics N x N.
        """
        check_dask_fit(self, sample_weight)
        check_regressor_params(self)
        check_statistics_design(self, X.shape[0], self._centres_setting(X.shape[0]))
        X, y = _dask.rows_only(type(self).__name__, X, y)
        gathered = {}

        def sample(rows):
            gathered["X"] = np.asarray(X[rows].compute())
            return gathered["X"], np.asarray(y[rows].compute())

        learned = self._learned_scales(X.shape[0], sample)
        design = DesignParams(
            self.kernel,
            _dask.resolve_gamma(X, self.kernel, self.gamma) if learned is None else learned.gamma,
            self.degree,
            self.coef0,
            bool(self.use_bias),
            centred=learned is not None and bool(self.use_bias),
        )
        centers = _dask.resolve_centers(
            X, check_centers(self._centres_setting(X.shape[0]), design.kernel, X), self.random_state
        )
        if design.centred:
            design = design._replace(column_shift=_column_shift(gathered["X"], design, centers))
        shift = float(y.mean().compute()) if design.use_bias else 0.0
        sums = BatchSums(
            {"n_features_in_": X.shape[1]},
            design,
            centers,
            shift,
            X.shape[1],
            **_dask.summed_statistics(X, y, design, centers, shift),
        )
        self._fit_sums(sums, learned_noise=None if learned is None else learned.noise_std)
        self.__dict__.pop("_batch_sums", None)
        return self

    def _fit_sums(self, sums, start=None, learned_noise=None):
        """Fit and commit the model of summed batch statistics (see partial_fit).

        start, when given, is (support, alpha) of a model to start from, on the
        scale of y; learned_noise is the noise that learned scales came with.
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
            means = None
            if design.centred:
                statistics, means, kept = centre_columns(statistics)
                candidates = candidates[kept]
                check_candidates_left(self, candidates.size, design.use_bias)
            run = self._run_standardised(
                statistics,
                None,
                offset,
                scale,
                design.use_bias,
                start=engine_start,
                learned_noise=learned_noise,
            )
            if means is not None:
                run = uncentred(run, means)
            run = run._replace(support=candidates[run.support])
        self._commit_run(sums.seen, design, sums.centers, sums.n_features, run)

    def _standardised_sums(self, sums):
        """(offset, scale, statistics, candidates) of the summed batches.

        The statistics are those of the standardised targets of fit,
        (y - offset) / scale, obtained from the sums of the shifted targets
        d = y - shift: with a bias, offset = shift + mean(d) and scale the
        root mean square of d - mean(d); without one, offset = 0 and scale
        the root mean square of y. None for targets fitted exactly.
        """
        n, design = sums.n, sums.design
        summed = (sums.sum, sums.sum_squares, sums.basis_targets, sums.gram)
        if not all(np.all(np.isfinite(value)) for value in summed):
            raise ValueError(
                f"{type(self).__name__}: the sums of the targets or of their squares over the "
                f"batches overflow double precision (targets of magnitude near 1e150 and "
                f"beyond); rescale y"
            )
        centre = sums.sum / n if design.use_bias else 0.0
        spread = np.sqrt(max(sums.sum_squares - sums.sum * centre, 0.0) / n)
        offset = sums.shift + centre
        candidates = np.flatnonzero(np.diag(sums.gram) > 0)
        check_candidates_left(self, candidates.size, design.use_bias)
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
            column_shift=None if design.column_shift is None else design.column_shift[candidates],
        )
        return offset, float(spread), statistics, candidates

    def _nonzero_statistics(self, X, design, centers, targets, weights=None):
        """basis_statistics of the candidates (weighted by weights, shifted by
        design.column_shift), without its all-zero columns: the Gram matrix,
        B^T t, B^T 1, the kept columns' shift and which candidates they are."""
        shift = design.column_shift
        gram, basis_targets, basis_sums = basis_statistics(
            X,
            centers,
            targets,
            design.kernel,
            design.gamma,
            design.degree,
            design.coef0,
            weights=weights,
            shift=shift,
        )
        # A shifted column of zeros is a constant one, which centring leaves out too.
        candidates = np.flatnonzero(np.diag(gram) > 0)
        check_candidates_left(self, candidates.size, design.use_bias)
        if candidates.size < gram.shape[0]:
            gram = gram[np.ix_(candidates, candidates)]
            basis_targets, basis_sums = basis_targets[candidates], basis_sums[candidates]
        if shift is not None:
            shift = shift[candidates]
        return gram, basis_targets, basis_sums, shift, candidates

    def _candidate_statistics(self, X, design, centers, targets):
        """Sufficient statistics of the candidate matrix and the targets.

        With a matrix of targets, one column per output, a list of
        Statistics, one per output, that share the Gram matrix.

        Like _candidates, leaves out all-zero columns and says which
        candidate each remaining one is. Constant targets (None) are fitted
        without the engine, which then needs only the zero columns.
        """
        if targets is None:
            targets = np.zeros(X.shape[0])
        # With one column of targets per output, basis_targets has one too.
        gram, basis_targets, basis_sums, shift, candidates = self._nonzero_statistics(
            X, design, centers, targets
        )

        def statistics(targets, basis_targets):
            return Statistics(
                gram,
                basis_targets,
                float(targets @ targets),
                float(targets.sum()),
                X.shape[0],
                basis_sums,
                shift,
            )

        if targets.ndim == 1:
            return statistics(targets, basis_targets), candidates
        return [
            statistics(np.ascontiguousarray(targets[:, k]), basis_targets[:, k].copy())
            for k in range(targets.shape[1])
        ], candidates

    def _run_standardised(
        self,
        basis,
        targets,
        offset,
        scale,
        use_bias,
        observations=None,
        bias_scale=1.0,
        weight_unit=1.0,
        start=None,
        learned_noise=None,
    ):
        """The engine's run on targets = (y - offset) / scale, on the scale of y.

        basis is the candidate matrix or its Statistics with these targets;
        observations is the number of observations (the sum of the weights),
        the rows of basis by default; bias_scale is c when the statistics
        carry the bias column times c, and weight_unit u when they are
        weighted by the weights over u (see _weighted_statistics); start,
        (columns, alpha) on the engine's scale, warm-starts a run on
        Statistics; learned_noise is the noise std, on the scale of y, that
        learned input scales came with.

        Returns the run (candidate indices into basis), beta included.
        """
        if observations is None:
            observations = basis.shape[0]
        arguments = (basis, targets, offset, scale, use_bias, observations, bias_scale)
        settings = {"weight_unit": weight_unit, "start": start}
        run = self._run_with_noise(*arguments, *self._noise_setting(learned_noise), **settings)
        if learned_noise is None or self.noise_std is not None:
            return run
        # The process's noise, measured on a sample of the rows by a model
        # with every function, finds the selection; the noise of the model
        # kept is then learned on every row, by a run on the kept columns
        # alone that starts from the selection and its precisions (it may
        # re-estimate and delete, there is nothing to add). The process's
        # noise alone left 90% intervals holding 0.79-0.83 of the test
        # targets where its sample under-measured the noise
        # (benchmarks/regression_suite.py, friedman1 and 3).
        kept = kept_statistics(basis, targets, run.support)

        def on_kept(noise, fixed):
            return self._run_with_noise(
                kept,
                None,
                offset,
                scale,
                use_bias,
                observations,
                bias_scale,
                noise,
                fixed,
                weight_unit=weight_unit,
                start=(np.arange(run.support.size), run.alpha * (scale * scale)),
            )

        polished = on_kept(self._noise_setting(learned_noise)[0], False)
        if polished.stopped_by == "noise collapse":
            # Too few rows to learn the noise beside the kept functions (50
            # rows of friedman1 keep 19): the process's estimate stands.
            polished = on_kept(float(learned_noise), True)._replace(noise_held=True)
        # One run as far as the caller sees: its iterations and evidence
        # trace are both runs', and a first run that ran out of max_iter
        # did not converge.
        ended = run if run.stopped_by == "max_iter" else polished
        return polished._replace(
            support=run.support[polished.support],
            n_iter=run.n_iter + polished.n_iter,
            trace=np.concatenate([run.trace, polished.trace]),
            converged=ended.converged,
            stopped_by=ended.stopped_by,
        )

    def _run_with_noise(
        self,
        basis,
        targets,
        offset,
        scale,
        use_bias,
        observations,
        bias_scale,
        noise_std,
        fixed_noise,
        weight_unit=1.0,
        start=None,
    ):
        """_run_standardised with the noise setting given: noise_std (on the
        scale of y, or None) and whether it is fixed."""
        with np.errstate(over="ignore", under="ignore"):
            square = np.float64(scale) * scale
        if not SMALLEST_NORMAL <= square < np.inf:
            raise ValueError(
                f"{type(self).__name__}: the targets spread over {scale:.3g} (root mean square "
                f"about their {'mean' if use_bias else 'zero'}); posterior variances scale "
                f"with its square, which leaves double precision; rescale y"
            )
        # The engine's noise is that of a row of relative weight 1, so on the
        # scale of y it is noise_std / sqrt(weight_unit).
        noise_unit = scale * np.sqrt(weight_unit)
        with np.errstate(over="ignore", under="ignore"):
            noise = None if noise_std is None else float(np.float64(noise_std) / noise_unit)
            usable_noise = noise is None or SMALLEST_NORMAL <= np.float64(noise) * noise < np.inf
        if not usable_noise:
            raise ValueError(
                f"noise_std={noise_std!r} is too extreme next to the spread of y "
                f"({scale:.3g}) for double precision"
            )
        settings = {
            **self._engine_settings(),
            "fixed_noise": fixed_noise,
            "noise_std": noise,
        }
        # The log density of y is that of the standardised targets minus
        # N log(scale), N counting a row of weight w as w rows.
        shift = -observations * np.log(scale)
        if isinstance(basis, Statistics):
            # The engine's noise precision is weight_unit times the model's,
            # over n_samples observations.
            shift -= 0.5 * basis.n_samples * np.log(weight_unit)
            if use_bias:
                # The flat prior of the bias has precision 2**-52 times the
                # relative weights' sum in the run, times the weights' sum
                # in the model: the evidence differs by half its log ratio.
                shift += 0.5 * np.log(weight_unit)
            if fixed_noise:
                # The fit has `observations` of them, at the fixed precision.
                shift -= (observations - basis.n_samples) * (
                    np.log(noise) + 0.5 * np.log(weight_unit)
                )
        progress = self._progress(shift=shift, noise_scale=noise_unit)
        watch = None
        if self.tol > 0 and not fixed_noise:
            watch = NoiseWatch(observations, progress)
        run = run_engine(
            Likelihood.Gaussian, settings, basis, targets, watch or progress, start=start
        )
        if watch is not None and watch.collapsed:
            run = run._replace(stopped_by="noise collapse", converged=False)
        intercept, sigma = run.intercept, run.sigma
        if use_bias and bias_scale != 1.0:
            # The engine's bias column is c times the model's: its weight is c times smaller.
            intercept *= bias_scale
            sigma = sigma.copy()
            sigma[-1, :] *= bias_scale
            sigma[:, -1] *= bias_scale
        # Back from the standardised targets to y = offset + scale * targets:
        # weights scale with y, precisions and the noise precision with 1/y^2,
        # and the Gaussian density of y carries the Jacobian scale^-N.
        run = run._replace(
            coef=run.coef * scale,
            intercept=offset + intercept * scale,
            alpha=run.alpha / square,
            sigma=sigma * square,
            trace=run.trace + shift,
            beta=run.beta / square / weight_unit,
        )
        check_posterior(self, run, regression=True)
        if progress is not None:
            progress.summary(run, run.trace[-1] if run.trace.size else np.nan)
        return run

    def _noise_setting(self, learned_noise):
        """(noise_std, fixed_noise) of the engine's run, on the scale of y.

        Learned input scales come with the Gaussian process's noise, a share
        of which the run holds unless the caller set noise_std: a noise re-estimated
        from the first functions of a smooth kernel takes in all the signal
        they do not yet explain, next to which no single further function
        explains enough to be added, and the run ends there (friedman1, 1000
        rows: 1 or 2 functions and R^2 0.35 against 0.99 with the noise
        held).
        """
        if self.noise_std is None and learned_noise is not None:
            return _SELECTION_NOISE * float(learned_noise), True
        return self.noise_std, bool(self.fixed_noise)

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

    @_dask.dispatch("_predict_dask")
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
            Also return
            ``sqrt(1 / beta_ + function_variance_factor_ * phi(x) @ sigma_ @ phi(x))``,
            the standard deviation of a new noisy observation at ``x``: the
            noise and the calibrated uncertainty of the function (see the
            class's Notes).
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
        y_mean : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            Predictive mean; one column per output for a 2-D ``y`` in ``fit``.
        y_std : ndarray of shape (n_samples,) or (n_samples, n_outputs)
            Predictive standard deviation; only when ``return_std=True``.

        Raises
        ------
        ValueError
            For NaN, inf or a wrong number of features, and when a prediction
            overflows (``X`` far beyond the scale of the training data).
        """
        model = self._published()
        X_checked = check_prediction_data(model, X)
        mean, variance = model._latent(X_checked, with_variance=return_std or augment)
        if variance is not None:
            with np.errstate(over="ignore"):
                variance = variance * model.function_variance_factor_
        if augment:
            mean, variance = model._augmented(X_checked, mean, variance)
        dtype = _output_dtype(X)
        with np.errstate(over="ignore"):
            mean = check_finite_output(self, mean.astype(dtype, copy=False))
        if not return_std:
            return mean
        with np.errstate(over="ignore", invalid="ignore"):
            std = np.sqrt(1.0 / model.beta_ + variance).astype(dtype, copy=False)
        return mean, check_finite_output(self, std)

    def _predict_dask(self, X, return_std=False, augment=False):
        """predict for a Dask X: lazy Dask arrays, computed chunk by chunk of rows."""
        check_dask_prediction(self)
        model = self._published()  # every chunk predicts from this state
        X = _dask.fitted_rows(model, X)
        dtype = _output_dtype(X)
        if not return_std:
            return _dask.map_rows(lambda rows: model.predict(rows, augment=augment), X, dtype=dtype)
        # One pass per chunk gives both: the deviation needs the mean's kernel rows.
        both = _dask.map_rows(
            lambda rows: np.column_stack(model.predict(rows, True, augment)), X, 2, dtype
        )
        return both[:, 0], both[:, 1]

    def _augmented(self, X, mean, variance):
        """Latent mean and variance with a basis function centred at each row of X added.

        With phi* = k(X_train, x), the training rows weighted by w and A the
        prior precisions (alpha_, 0 for the almost flat bias), the new
        weight's posterior has precision alpha* + S and mean
        Q / (alpha* + S): S is the sparsity of the new function and
        Q = beta phi*' W (y - Phi mu) its quality. Bordering the posterior
        with it adds e * mu* to the mean and e^2 / (alpha* + S) to the
        variance, where e = k(x, x) - phi(x) c is what the new function adds
        at x beyond the kept ones.

        S = beta phi*' W phi* - beta^2 b' sigma_ b (b = Phi' W phi*) cancels
        to nothing when beta is large. It is also the least value of
        beta |W^1/2 (phi* - Phi c)|^2 + c' A c, reached at c = beta sigma_ b,
        so it is computed as that sum of squares at the c of a QR solve of
        the stacked least-squares problem: never negative, and an error in c
        moves it only to second order. Far from the data b, S and Q vanish
        and e is k(x, x).
        """
        design = self._design_params
        data = self._augmentation
        check_augment(self, data is not None, self._routes.statistics_min_ratio)
        if self.support_.size == 0:
            return mean, variance  # a constant fit: no amplitude to give the new function
        w = data["weights"]
        training_phi = self._phi(data["X"])  # O(N * M * n_features)
        with np.errstate(over="ignore", invalid="ignore"):
            fitted_values = training_phi @ self._weights()
        prior_variance = float(np.cov(fitted_values, aweights=w, ddof=0))
        if prior_variance == 0:
            return mean, variance
        kernel_settings = (design.kernel, design.gamma, design.degree, design.coef0)
        new = kernel_matrix(X, data["X"], *kernel_settings)  # O(n * N * F)
        own = kernel_diagonal(X, *kernel_settings)
        beta = self.beta_
        root = np.sqrt(beta * w)
        precisions = np.append(self.alpha_, np.zeros(int(design.use_bias)))
        stacked = np.vstack([root[:, None] * training_phi, np.diag(np.sqrt(precisions))])
        q, r = np.linalg.qr(stacked)  # O((N + M) * M^2)
        # The rows of c solve the stacked problem for the right-hand sides
        # [sqrt(beta w) phi*, 0], one per new point.
        c = scipy.linalg.solve_triangular(r, q[: root.size].T @ (root[:, None] * new.T)).T
        residual = new - c @ training_phi.T  # O(n * N * M)
        s_new = (residual * residual) @ (beta * w) + (c * c) @ precisions
        # Q multiplies the training residuals by beta, so it takes them from
        # the same solve (the posterior mean is the solution for [sqrt(beta
        # w) y, 0]): rounding of the kept weights would be multiplied too.
        y = data["y"]
        posterior_mean = scipy.linalg.solve_triangular(r, q[: root.size].T @ (root * y))
        q_new = beta * (new @ (w * (y - training_phi @ posterior_mean)))
        e = own - np.sum(self._phi(X) * c, axis=1)
        precision = 1.0 / prior_variance + s_new
        return mean + e * q_new / precision, variance + e * e / precision
