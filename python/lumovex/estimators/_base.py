"""What the regressor and the classifier share: the design of the candidate
basis, the steps of a fit that do not depend on the likelihood, prediction
through the kept basis functions, and the docstring sections of the common
parameters. Their settings and inputs are checked in lumovex._validation."""

from typing import Callable, NamedTuple, Optional, Union

import numpy as np
from scipy import sparse
from sklearn.base import BaseEstimator
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import check_is_fitted

from .._kernels import (
    CENTRE_KERNELS,
    KERNELS,
    LEARNED,
    candidate_count,
    distinct_rows,
    kernel_entry,
    resolve_centers,
    resolve_gamma,
    selected_basis,
    training_basis,
)
from .._scales import learn_scales, scale_rows
from .._validation import (
    check_basis_memory,
    check_candidates_left,
    check_centers,
    check_sample_weight,
    check_weighted_rows,
    verbosity,
)
from ._engine_run import ROUTES, offered_columns, support_vectors
from ._feedback import PROGRESS_EVERY, Progress, limit_diagnosis, warn

# The early stop measures the rise of the evidence over this many
# iterations: long enough that a run of small re-estimates between two
# additions is not mistaken for the end.
TOL_WINDOW = 50


class DesignParams(NamedTuple):
    """How a fit built its basis, kept so later parameter changes cannot alter it."""

    kernel: Union[str, Callable]
    # The width in use: a float, or what "median", "scale" or "auto" gave;
    # None for a kernel without a width.
    gamma: Optional[float]
    degree: int
    coef0: float
    use_bias: bool
    # The engine saw every candidate column minus its mean (see centre_columns).
    centred: bool = False
    # A centred fit's statistics sum each candidate column minus this value,
    # an estimate of its mean known before the pass (None: the columns
    # themselves); see centre_columns.
    column_shift: Optional[np.ndarray] = None


class _LumoVexBase(BaseEstimator):
    """Kernel handling, validation and prediction shared by both estimators."""

    # Where a fit changes route by size; not a parameter (clone drops an
    # instance's own): a test sets one estimator's to reach a route.
    _routes = ROUTES

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # Read before any check: an unknown kernel is no pairwise one.
        entry = KERNELS.get(self.kernel) if isinstance(self.kernel, str) else None
        tags.input_tags.pairwise = entry is not None and entry.columns == "training point"
        tags.input_tags.sparse = True
        return tags

    def _design(self, X, y, weights=None):
        """Design settings and kernel centres of this fit (weights count as repeated rows).

        y are the targets the learned scales explain (None where gamma
        cannot be "learn"). Also returns the noise std that learned input
        scales came with (an array for a 2-D y), None for any other width.
        """
        centers = check_centers(self._centres_setting(X.shape[0]), self.kernel, X)
        learned = self._learned_scales(X.shape[0], lambda rows: (X[rows], y[rows]), weights)
        if learned is not None:
            gamma, noise = learned.gamma, learned.noise_std
        else:
            # None for a kernel without a width: it must not fail on one.
            gamma, noise = resolve_gamma(X, self.kernel, self.gamma, weights), None
        design = DesignParams(self.kernel, gamma, self.degree, self.coef0, bool(self.use_bias))
        return design, resolve_centers(X, centers, self.random_state), noise

    def _positive_rows(self, X, y, sample_weight):
        """X, y, the weights and the rows kept (None: all) of a weighted fit.

        A row of weight 0 is no data: it goes, and with a precomputed kernel
        its column (its candidate) too. None weights give (X, y, None, None).
        """
        if sample_weight is None:
            return X, y, None, None
        weights = check_sample_weight(sample_weight, X)
        rows = np.flatnonzero(weights > 0)
        check_weighted_rows(self, rows)
        if rows.size == X.shape[0]:
            return X, y, weights, None
        X, y, weights = X[rows], y[rows], weights[rows]
        if kernel_entry(self.kernel).columns == "training point":
            X = X[:, rows]
        return X, y, weights, rows

    def _learned_scales(self, n_rows, sample, weights=None):
        """The LearnedScales of gamma="learn", None for any other width.

        sample(rows) gives the inputs and targets of those rows, where the
        data live.
        """
        if not (self.gamma == LEARNED and kernel_entry(self.kernel).learns_scales):
            return None
        return learn_scales(*sample(scale_rows(n_rows, weights)))

    def _centres_setting(self, n_rows):
        """The centers setting a fit on n_rows rows uses."""
        return self.centers

    def _candidates(self, X, design, centers, blocks=2):
        """Candidate matrix and candidate indices of this fit.

        The matrix leaves out all-zero columns and the repeats of a training
        point that occurs more than once; the indices say which candidate
        each of its columns is. blocks is how many copies of it the fit
        holds at its peak.
        """
        # The candidate matrix is built here (a sparse or C-ordered X copied
        # into a dense column-major one) and copied once more by the engine.
        check_basis_memory(
            type(self).__name__,
            X.shape[0],
            candidate_count(X, centers, design.kernel),
            blocks,
            remedy=kernel_entry(design.kernel).remedy,
        )
        basis = training_basis(X, centers, design.kernel, design.gamma, design.degree, design.coef0)
        if sparse.issparse(basis):
            basis = basis.toarray(order="F")  # the engine works on a dense basis
        by_centre = kernel_entry(design.kernel).has_centres
        distinct = distinct_rows(X) if by_centre and centers is X else None
        basis, candidates = offered_columns(np.asfortranarray(basis), distinct)
        check_candidates_left(self, basis.shape[1], design.use_bias)
        return basis, candidates

    def _engine_settings(self):
        return {
            "iterations": int(self.max_iter),
            "use_bias": bool(self.use_bias),
            "verbose": verbosity(self.verbose) >= 3,
            "prioritize_addition": bool(self.prioritize_addition),
            "prioritize_deletion": bool(self.prioritize_deletion),
            "tolerance": float(self.tol),
            "tolerance_window": TOL_WINDOW,
        }

    def _commit(self, seen, design, centers, support, fitted):
        """Write every attribute of a fit at once, after it has succeeded.

        Until here a fit works in locals only, so one that raises leaves an
        already fitted model exactly as it was.
        """
        state = {**self.__dict__, **seen}
        if "feature_names_in_" not in seen:
            state.pop("feature_names_in_", None)
        state.update(fitted)
        state.update(
            _design_params=design,
            gamma_=design.gamma,
            centers_=centers,
            support_=support,
            support_vectors_=support_vectors(design.kernel, centers, support),
        )
        # One swap publishes the whole fit: a prediction in another thread
        # reads either the old state or the new one (see _published).
        self.__dict__ = state

    def _published(self):
        """The fitted estimator as one consistent copy, for a prediction.

        _commit replaces the instance dictionary whole, so one read of it
        gives a model that a refit in another thread cannot change half-way
        through the prediction.
        """
        check_is_fitted(self)
        model = object.__new__(type(self))
        model.__dict__ = self.__dict__.copy()
        return model

    def _progress(self, label="", **scales):
        """The per-iteration printer for one run, or None when not verbose."""
        level = verbosity(self.verbose)
        if level == 0:
            return None
        return Progress(
            f"{type(self).__name__}{label}",
            PROGRESS_EVERY.get(level, 1),
            int(bool(self.use_bias)),
            **scales,
        )

    def _warn_at_limit(
        self,
        runs,
        classes=None,
        problems="one-vs-rest problems of classes",
        limit=None,
    ):
        """ConvergenceWarning for the runs that stopped at max_iter.

        classes names the problem of each run (the class of a one-vs-rest
        problem, the column of an output), if there are several; problems
        says what they are; limit names the budget the runs stopped at when it is not
        max_iter iterations. Runs with the same diagnosis share one warning.
        """
        stopped = [k for k, run in enumerate(runs) if run.stopped_by == "max_iter"]
        if not stopped or self.max_iter == 0:
            return
        by_diagnosis = {}
        for k in stopped:
            diagnosis = limit_diagnosis(runs[k].trace)
            by_diagnosis.setdefault(diagnosis.split(":")[0], (diagnosis, []))[1].append(k)
        for diagnosis, which in by_diagnosis.values():
            where = "" if classes is None else f" on the {problems} {classes[which].tolist()}"
            if len(which) > 1:
                diagnosis = (
                    diagnosis.split(":")[0]
                    + " (figures of the first)"
                    + diagnosis[diagnosis.index(":") :]
                )
            warn(
                f"{type(self).__name__}: the engine stopped at "
                f"{limit or f'max_iter={self.max_iter} iterations'} "
                f"before converging{where}; {diagnosis}",
                ConvergenceWarning,
            )

    def _phi(self, X):
        """Rows phi(x): the kept columns at X, then 1 for the bias if fitted with it."""
        design = self._design_params
        phi = selected_basis(
            X,
            self.support_,
            self.support_vectors_,
            design.kernel,
            design.gamma,
            design.degree,
            design.coef0,
        )
        if sparse.issparse(phi):
            phi = phi.toarray()
        if design.use_bias:
            phi = np.hstack([phi, np.ones((X.shape[0], 1))])
        return phi

    def _weights(self):
        """Posterior mean of the weights of the columns of phi, per problem."""
        design = self._design_params
        per_feature = kernel_entry(design.kernel).columns == "feature"
        coef = self.coef_[..., self.support_] if per_feature else self.coef_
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


SHARED_PARAMETERS = """\
    kernel : {<KERNELS>} or callable, default="rbf"
        How candidate basis functions are made. With <CENTRE KERNELS> or a
        callable there is one candidate per training point, the kernel
        between the inputs and that point. A callable is called as
        ``kernel(X, Y)`` and must return the ``(len(X), len(Y))`` matrix.
        "precomputed" takes that matrix as ``X`` directly: square
        ``K(X_train, X_train)`` in ``fit``, ``K(X_new, X_train)`` afterwards.
        "linear" uses the columns of ``X`` themselves, which gives a sparse
        linear model that selects features.
    gamma : "learn", "median", "scale", "auto" or float
        Default "learn" for the regressor, "median" for the classifier.
        "learn" (regressor only) learns one "rbf" width per input: the
        length scales of a Gaussian process with one per input, fitted by
        its exact marginal likelihood to at most 300 rows (a fixed sample),
        give ``gamma_[j] = 1 / (2 * length_scale_j**2)`` and the kernel
        ``exp(-sum_j gamma_[j] * (x_j - y_j)**2)``; an input the targets do
        not depend on gets a width near 0. The sparse fit then uses every
        row, with 0.5 of the process's noise while it selects and the noise
        learned on the kept functions after (see ``docs/estimators.md``).
        Kernels other than "rbf" take the "median" rule under it.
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
        was still improving (more iterations help) or cycling (they do not).
    tol : float, default=3e-4
        Early stop: the run ends once the log marginal likelihood has risen,
        over the last 50 iterations, by at most ``tol`` times what it gained
        since the first iteration. Long fits spend most of their iterations
        on re-estimates that move it by hundredths of a nat; on
        scikit-learn's bundled and generated problems the default keeps the
        held-out score within 0.002 of the fit without it and saves a third
        or more of the iterations of the long ones (see
        ``docs/estimators.md``). 0 turns it off,
        leaving the engine's own test (every re-estimate changes its
        precision by less than 0.1%) and ``max_iter``. A fit ended by
        ``tol`` has converged (``converged_``, ``stopped_by_``) and does not
        warn. The classifier's reweighted solver applies the same rule to
        its outer steps: after a step that ran its whole budget of actions,
        the rise over the latest steps that together took at least 50
        actions is compared with the gain since the first step.
"""


def _kernel_names(text):
    """Docs that name the kernels, with the names of the kernel table."""
    for mark, names in (("<KERNELS>", KERNELS), ("<CENTRE KERNELS>", CENTRE_KERNELS)):
        text = text.replace(mark, ", ".join(f'"{name}"' for name in names))
    return text


SHARED_PARAMETERS = _kernel_names(SHARED_PARAMETERS)

SHARED_SWITCHES = """\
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

CENTER_PARAMETERS = """\
    centers : None, int or array-like of shape (n_centers, n_features), default=None
        The points the kernel columns are centred on (<CENTRE KERNELS> or a
        callable kernel; the other kernels take only None). None: every
        training point, one candidate each; for the regressor only up to
        2000 points, beyond which it draws 500 of them as an int does. An
        int: that many training
        points drawn uniformly without replacement (seeded by
        ``random_state``). An array: those points. Fewer centres than
        training points make the candidate matrix N x n_centers instead of
        N x N; ``fit`` refuses a candidate matrix larger than half the
        available memory and suggests this parameter.
    random_state : int, RandomState instance or None, default=None
        Seeds the draw of ``centers`` when it is an int (or the regressor's
        None draws); unused otherwise.
"""
CENTER_PARAMETERS = _kernel_names(CENTER_PARAMETERS)
