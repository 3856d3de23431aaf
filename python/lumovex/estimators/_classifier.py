"""LumoVexClassifier: sparse Bayesian classification with moderated probabilities."""

import numpy as np
from joblib import Parallel, delayed, effective_n_jobs
from scipy.special import expit
from sklearn.base import ClassifierMixin
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.multiclass import check_classification_targets

from _lumovex_bindings import Likelihood

from .. import _dask, _row_passes
from .._kernels import kernel_entry
from .._validation import (
    check_classes,
    check_classifier_params,
    check_dask_fit,
    check_finite_output,
    check_posterior,
    check_prediction_data,
    check_sample_weight,
    check_training_data,
    check_weighted_classes,
    kernel_cache_bytes,
)
from . import _classifier_dask
from ._base import CENTER_PARAMETERS, SHARED_PARAMETERS, SHARED_SWITCHES, _LumoVexBase
from ._engine_run import embed_all, run_engine, run_rows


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
{SHARED_PARAMETERS}{SHARED_SWITCHES}    n_jobs : int or None, default=None
        Number of joblib workers for the one-vs-rest fits of more than two
        classes. None means 1 unless in a ``joblib.parallel_backend`` context
        (a Dask cluster, for instance); -1 means all processors. Two classes
        are a single fit, which always runs in the calling process.
    solver : {{"auto", "reweighted", "sequential"}}, default="auto"
        How each binary problem is fitted. "sequential" runs the fast
        sequential algorithm itself: one action per iteration, with the
        Laplace mode searched again over all samples after each. "reweighted"
        reaches the same kind of fixed point by outer steps: at the Laplace
        mode of the current selection, a whole run of the Gaussian algorithm
        on the problem's weighted statistics (rows weighted by y (1 - y),
        pseudo-targets, unit noise), warm-started from the current selection,
        with a step that lowers the Laplace evidence retried with fewer
        actions. It costs a few passes over the samples per outer step
        instead of one per action, and its ``n_iter_`` and
        ``log_marginal_likelihood_`` count and trace outer steps. "auto"
        takes "reweighted" unless ``max_iter=0``, whatever the size and
        whether or not the rows are weighted, so that weights never change
        the route (unit weights give the unweighted model); see the
        estimators guide. The sequential algorithm has no row weights:
        "sequential" (or ``max_iter=0``) with weights raises ValueError.
    class_weight : dict, "balanced" or None, default=None
        Weights of the classes, multiplied into ``sample_weight``: a dict
        maps a class label to its weight (classes left out weigh 1);
        "balanced" weighs class ``c`` by ``n_samples / (n_classes *
        count(c))``, the counts taken with ``sample_weight``, so that every
        class carries the same total weight. None weighs every class 1.
        See ``fit`` for what a weight means.
{CENTER_PARAMETERS}    cache_size : float or None, default=None
        MiB of kernel values a fit that computes its kernel rows for each
        pass (``centers`` with 100,000 rows or a candidate matrix of more
        than 2**26 entries; see ``fit``) keeps between passes: the first
        blocks of rows, whose values later passes read instead of evaluating
        the kernel again. None: a sixth of the memory available when the fit
        starts. 0 keeps none. One-vs-rest workers (``n_jobs``) keep a cache
        each; ``fit`` refuses caches larger than the available memory.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
    gamma_ : float or None
        The kernel width in use: ``gamma`` itself when it is a float, or
        what "median", "scale" or "auto" gave on the training data; None
        for kernels without a width ("linear", "precomputed", a callable).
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
        Whether each run stopped by itself (its termination test or ``tol``)
        rather than at ``max_iter``.
    stopped_by_ : ndarray of shape (n_problems,) of str
        The rule that ended each run: "converged" (the engine's own
        termination test), "tol" or "max_iter".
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

    A row of weight ``w`` (``sample_weight`` times its class's weight)
    multiplies its term of the log-likelihood by ``w``, and so its
    gradient and curvature in the Laplace mode: integer weights give the
    model of the repeated rows, with the "median" and "scale" widths
    seeing the repeats too. ``log_marginal_likelihood_`` is then the
    Laplace evidence of the weighted likelihood. Rows of weight 0 are left
    out, and with ``centers=None`` so are their candidates: ``centers_``
    are then the rows of positive weight, which ``support_`` indexes (with
    ``kernel="precomputed"``, ``support_`` indexes the caller's columns).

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

    def __init__(
        self,
        *,
        kernel="rbf",
        gamma="median",
        degree=3,
        coef0=0.0,
        use_bias=True,
        max_iter=5000,
        tol=3e-4,
        prioritize_addition=False,
        prioritize_deletion=True,
        verbose=False,
        n_jobs=None,
        solver="auto",
        class_weight=None,
        centers=None,
        random_state=None,
        cache_size=None,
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
        self.prioritize_addition = prioritize_addition
        self.prioritize_deletion = prioritize_deletion
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.solver = solver
        self.class_weight = class_weight
        self.cache_size = cache_size

    @_dask.dispatch("_fit_dask")
    def fit(self, X, y, sample_weight=None):
        """Select basis functions and compute their Laplace posterior.

        A fit that raises leaves an already fitted model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs; with ``kernel="precomputed"`` the square kernel
            matrix between the training points. With ``centers`` and the
            reweighted solver, a Dask array chunked by rows is fitted where
            its chunks live: every pass over the rows is summed chunk by
            chunk, and only sums of the size of the centres' Gram matrix
            reach this process (``class_weight`` then needs a float or
            "auto" ``gamma`` and positive weights); from 100,000 rows it
            first runs on every 16th row, as in memory. Otherwise (no
            ``centers``, "linear", "precomputed", the sequential solver) it
            is computed into this process first, with ``y``; a candidate
            matrix larger than half the available memory is refused before
            any row is gathered. In memory, a candidate matrix of more than
            2**26 entries or of 100,000 rows or more with ``centers`` is not
            stored: its kernel values are computed a block of rows at a time
            for each pass; from 100,000 rows the fit first runs on every 16th
            row and continues on all of them from where that run ended (see
            the estimators guide).
        y : array-like of shape (n_samples,)
            Class labels, at least two distinct ones.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights, multiplied by ``class_weight``'s: a row of
            weight ``w`` counts as ``w`` copies of it (see Notes). Rows of
            weight 0 are left out, and with ``centers=None`` so are their
            candidates; at least 2 rows of 2 classes must keep a positive
            weight. One-vs-rest problems all get the same weights. Not for
            Dask arrays.

        Returns
        -------
        self : LumoVexClassifier
            The fitted estimator.

        Raises
        ------
        ValueError
            For unusable settings; for NaN, inf, fewer than 2 samples, wrong
            shapes or a single class (scikit-learn's validation); for
            negative or non-finite weights, weights that leave fewer than 2
            classes, and weights with ``solver="sequential"`` or
            ``max_iter=0``; and for inputs whose posterior double precision
            cannot hold (see Notes).
        RuntimeError
            When the engine fails on the data, with its message.

        Warns
        -----
        ConvergenceWarning
            When the engine stops at ``max_iter`` (> 0) rather than by itself;
            the model is fitted all the same.
        """
        weighted = check_classifier_params(self, sample_weight)
        X, y, seen = check_training_data(self, X, y)
        check_classification_targets(y)
        classes, encoded = np.unique(y, return_inverse=True)
        check_classes(self, classes)
        rows, weights = None, None
        if weighted:
            X, encoded, weights, rows = self._row_weights(X, y, encoded, classes, sample_weight)
        design, centers, _ = self._design(X, None, weights)
        positives = [1] if classes.size == 2 else range(classes.size)
        problems = [(encoded == k).astype(np.float64) for k in positives]
        settings = self._engine_settings()
        labels = [""] if classes.size == 2 else [f" [class {c!r}]" for c in classes.tolist()]
        progress = [self._progress(label) for label in labels]
        workers = 1 if classes.size == 2 else min(effective_n_jobs(self.n_jobs), classes.size)
        if _row_passes.on_demand(self, design, X, centers, self._routes):
            # Kernel values a block of rows at a time, for each pass over
            # them: no N x K matrix is held, only the blocks the cache keeps.
            solver, candidates = "reweighted", np.arange(centers.shape[0])
            cache = kernel_cache_bytes(self, X.shape[0], centers.shape[0], workers)
            blocks = _row_passes.KernelBlocks(X, centers, design, cache)
            sources = [_row_passes.KernelRows(blocks, targets, weights) for targets in problems]
            runs = self._run_problems(run_rows, settings, sources, progress)
        else:
            # One run holds the basis and the engine's copy. Workers get the basis
            # through a shared memory map (one more copy) and each runs an engine
            # (about 1.2 copies each, measured at n_jobs=2: 4.3 beyond the workers'
            # own interpreters).
            blocks = 2 if workers == 1 else 2 + 2 * workers
            basis, candidates = self._candidates(X, design, centers, blocks)
            solver = self._solver()
            runs = self._run_problems(
                run_engine,
                Likelihood.Bernoulli,
                settings,
                basis,
                problems,
                progress,
                solver=solver,
                weights=weights,
            )
        return self._commit_runs(
            runs, candidates, rows, design, centers, X.shape[1], seen, classes, solver, progress
        )

    def _fit_dask_rows(self, X, y):
        """fit for a Dask X chunked by rows, each pass of the reweighted runs on the chunks."""
        seen, design, centers, classes, sources = _classifier_dask.dask_problems(self, X, y)
        labels = [""] if classes.size == 2 else [f" [class {c!r}]" for c in classes.tolist()]
        progress = [self._progress(label) for label in labels]
        settings = self._engine_settings()
        # Each run's passes spread over the cluster; the runs follow each other.
        runs = [
            run_rows(settings, source, printer, routes=self._routes)
            for source, printer in zip(sources, progress)
        ]
        return self._commit_runs(
            runs,
            np.arange(centers.shape[0]),
            None,
            design,
            centers,
            seen["n_features_in_"],
            seen,
            classes,
            "reweighted",
            progress,
        )

    def _run_problems(self, run, *args, solver=None, weights=None):
        """run(..., problem, printer) for every binary problem, in parallel with n_jobs.

        args end with the problems (targets or row sources) and their
        printers; a single problem runs in this process.
        """
        *common, problems, progress = args
        extra = {"routes": self._routes}
        if run is not run_rows:
            extra.update(solver=solver, weights=weights)
        if len(problems) == 1:
            # A worker would only add the cost of shipping the basis to it.
            return [run(*common, problems[0], progress[0], **extra)]
        # Worker processes print their own progress lines; the summaries
        # below come from this process, so a notebook shows them.
        return Parallel(n_jobs=self.n_jobs)(
            delayed(run)(*common, problem, printer, **extra)
            for problem, printer in zip(problems, progress)
        )

    def _commit_runs(
        self,
        runs,
        candidates,
        rows,
        design,
        centers,
        n_features,
        seen,
        classes,
        solver,
        progress,
    ):
        """Check, lay out and commit the runs of the binary problems; warn at the limit."""
        for run, printer in zip(runs, progress):
            if printer is not None:
                printer.summary(run, run.trace[-1] if run.trace.size else np.nan)
        for run in runs:
            check_posterior(self, run)
        runs = [run._replace(support=candidates[run.support]) for run in runs]
        if rows is not None and kernel_entry(design.kernel).columns == "training point":
            # Columns of the caller's kernel matrix.
            runs = [run._replace(support=rows[run.support]) for run in runs]
        support, coef, alpha, sigma = embed_all(runs, design, n_features)
        self._commit(
            seen,
            design,
            centers.copy(),  # the fit owns it: the caller may change X afterwards
            support,
            {
                "classes_": classes,
                "coef_": coef,
                "intercept_": np.array([run.intercept for run in runs]),
                "alpha_": alpha,
                "sigma_": sigma,
                "n_iter_": np.array([run.n_iter for run in runs]),
                "converged_": np.array([run.converged for run in runs]),
                "stopped_by_": np.array([run.stopped_by for run in runs]),
                "log_marginal_likelihood_": [run.trace for run in runs],
            },
        )
        self._warn_at_limit(
            runs,
            None if classes.size == 2 else classes,
            limit=None if solver == "sequential" else f"{self._routes.outer_steps} outer steps",
        )
        return self

    def _fit_dask(self, X, y, sample_weight=None):
        """fit for a Dask X: each pass over the rows on its chunks where the reweighted
        solver runs on centres; otherwise its rows computed into this process, then
        fitted in memory."""
        check_classifier_params(self, sample_weight)
        check_dask_fit(self, sample_weight)
        if _classifier_dask.dask_rows_apply(self):
            return self._fit_dask_rows(X, y)
        X, y = _dask.gather_rows(self, X, y)
        return self.fit(X, y)

    def _row_weights(self, X, y, encoded, classes, sample_weight):
        """The rows of positive weight and their weights: sample_weight times class_weight.

        Returns X, the encoded labels and the weights on those rows, and the
        rows kept (None when all are).
        """
        weights = check_sample_weight(sample_weight, X)
        if self.class_weight is not None:
            per_class = compute_class_weight(
                self.class_weight, classes=classes, y=y, sample_weight=weights
            )
            weights = weights * per_class[encoded]
        rows = np.flatnonzero(weights > 0)
        check_weighted_classes(self, rows, np.unique(encoded[rows]))
        if rows.size == X.shape[0]:
            return X, encoded, weights, None
        # A row of weight 0 is no data: it and its candidate go.
        by_point = kernel_entry(self.kernel).columns == "training point"
        X = X[rows][:, rows] if by_point else X[rows]
        return X, encoded[rows], weights[rows], rows

    def _solver(self):
        """The route of this fit's runs: the solver setting with "auto" resolved.

        Whatever the size and whether or not rows are weighted, so that
        weights never change the route: unit weights give the unweighted
        model, integer weights the repeated rows.
        """
        if self.solver != "auto":
            return self.solver
        return "sequential" if self.max_iter == 0 else "reweighted"

    @_dask.by_row_chunks(
        columns=lambda model: None if model.classes_.size == 2 else model.classes_.size
    )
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
        model = self._published()
        mean, variance = model._latent(check_prediction_data(model, X), with_variance=True)
        with np.errstate(over="ignore", invalid="ignore"):
            scores = check_finite_output(self, mean / np.sqrt(1.0 + np.pi * variance / 8.0))
        return scores.ravel() if model.classes_.size == 2 else scores

    @_dask.by_row_chunks(columns=lambda model: model.classes_.size)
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
        model = self._published()
        scores = model.decision_function(X)
        if model.classes_.size == 2:
            positive = expit(scores)
            return np.column_stack([1.0 - positive, positive])
        proba = expit(scores)
        total = proba.sum(axis=1, keepdims=True)
        # Far outside the data every class can underflow to 0: say "unknown".
        lost = total[:, 0] == 0
        proba[lost], total[lost] = 1.0, model.classes_.size
        return proba / total

    @_dask.by_row_chunks(columns=lambda model: model.classes_.size)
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

    @_dask.by_row_chunks(dtype=lambda model: model.classes_.dtype)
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
        model = self._published()
        scores = model.decision_function(X)
        if model.classes_.size == 2:
            return model.classes_[(scores > 0).astype(np.intp)]
        return model.classes_[np.argmax(scores, axis=1)]
