"""LumoVexPoissonRegressor: sparse Bayesian regression of counts, log link."""

import numpy as np
from sklearn.base import RegressorMixin

from _lumovex_bindings import Likelihood

from .. import _row_passes
from .._kernels import kernel_entry
from .._validation import (
    check_counts,
    check_finite_output,
    check_laplace_params,
    check_posterior,
    check_prediction_data,
    check_some_count,
    check_training_data,
    kernel_cache_bytes,
)
from ._base import CENTER_PARAMETERS, SHARED_PARAMETERS, SHARED_SWITCHES, _LumoVexBase
from ._engine_run import embed, run_engine, run_rows


class LumoVexPoissonRegressor(RegressorMixin, _LumoVexBase):
    __doc__ = f"""Sparse Bayesian Poisson regression: counts with a log link.

    The count at ``x`` is Poisson with rate ``exp(phi(x) @ w)``, and every
    weight has its own Gaussian prior with precision ``alpha``. The engine
    maximises the marginal likelihood of a Laplace approximation by the
    reweighted route (as the classifier's default solver does: at the mode
    of the current selection, a run of the Gaussian algorithm on the
    problem's statistics weighted by the rates) and prunes every basis
    function whose precision goes to infinity.

    Parameters
    ----------
{SHARED_PARAMETERS}{SHARED_SWITCHES}{CENTER_PARAMETERS}    cache_size : float or None, default=None
        MiB of kernel values a fit that computes its kernel rows for each
        pass (``centers`` with 100,000 rows or a candidate matrix of more
        than 2**26 entries) keeps between passes, as the classifier's. None:
        a sixth of the memory available when the fit starts; 0 keeps none.

    Attributes
    ----------
    gamma_ : float or None
        The kernel width in use (see ``gamma``); None for kernels without one.
    centers_ : ndarray of shape (n_centers, n_features_in_)
        The kernel centres of the fit: the training data with ``centers=None``.
    support_ : ndarray of shape (n_selected,)
        Ascending indices into the rows of ``centers_`` (for
        ``kernel="linear"``: of the features) of the selected functions.
    support_vectors_ : ndarray of shape (n_selected, n_features_in_)
        ``centers_[support_]``.
    coef_ : ndarray of shape (n_selected,) or (n_features_in_,)
        Posterior mode of the weights on the log-rate scale (one per feature
        for ``kernel="linear"``, 0 where pruned).
    intercept_ : float
        Posterior mode of the bias weight; 0 when ``use_bias=False``.
    alpha_ : ndarray, laid out like ``coef_``
        Prior precisions of the weights (``inf`` where pruned).
    sigma_ : ndarray of shape (n_selected + 1, n_selected + 1)
        Laplace posterior covariance of the weights of ``support_`` and then
        the bias (without it when ``use_bias=False``).
    n_iter_ : int
        Outer steps of the run.
    converged_ : bool
        Whether the run stopped by itself rather than at its step budget.
    stopped_by_ : str
        "converged", "tol" or "max_iter".
    log_marginal_likelihood_ : ndarray
        The Laplace evidence of the counts after each outer step.
    n_features_in_ : int
        Number of features seen in ``fit``.

    See Also
    --------
    sklearn.linear_model.PoissonRegressor : A linear Poisson model without
        sparsity in kernel functions or a posterior.

    Examples
    --------
    >>> import numpy as np
    >>> from lumovex import LumoVexPoissonRegressor
    >>> rng = np.random.default_rng(0)
    >>> X = rng.uniform(-2, 2, (300, 2))
    >>> counts = rng.poisson(np.exp(1 + np.sin(2 * X[:, 0])))
    >>> model = LumoVexPoissonRegressor().fit(X, counts)
    >>> rate, std = model.predict(X[:3], return_std=True)
    >>> bool(np.all(rate > 0)), bool(len(model.support_) < 30)
    (True, True)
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
        self.cache_size = cache_size

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.positive_only = True  # counts
        return tags

    def fit(self, X, y, sample_weight=None):
        """Select basis functions and compute their Laplace posterior.

        A fit that raises leaves an already fitted model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training inputs (the square kernel matrix with
            ``kernel="precomputed"``).
        y : array-like of shape (n_samples,)
            Counts: finite and non-negative (whole numbers, or rates times
            exposure; the likelihood is the Poisson one for any such value).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weights: a row of weight ``w`` counts as ``w``
            copies of it, so integer weights give the model of the repeated
            rows. Rows of weight 0 are left out, and with ``centers=None``
            so are their candidates.

        Returns
        -------
        self : LumoVexPoissonRegressor
            The fitted estimator.

        Raises
        ------
        ValueError
            For unusable settings, ``max_iter=0``, negative or non-finite
            counts or weights, no positive count among the rows of positive
            weight, and inputs whose posterior double precision cannot hold.
        """
        check_laplace_params(self)
        if self.max_iter == 0:
            raise ValueError(
                f"{type(self).__name__}: max_iter is the actions of each outer step, at least 1"
            )
        X, y, seen = check_training_data(self, X, y, y_numeric=True)
        check_counts(self, y)
        X, y, weights, rows = self._positive_rows(X, y, sample_weight)
        check_some_count(self, y)
        design, centers, _ = self._design(X, None, weights)
        progress = self._progress()
        if _row_passes.on_demand(self, design, X, centers, self._routes):
            # Kernel values a block of rows at a time, for each pass, but
            # for the blocks the cache keeps.
            candidates = np.arange(centers.shape[0])
            cache = kernel_cache_bytes(self, X.shape[0], centers.shape[0], 1)
            blocks = _row_passes.KernelBlocks(X, centers, design, cache)
            source = _row_passes.KernelRows(blocks, y, weights)
            run = run_rows(
                self._engine_settings(),
                source,
                progress,
                likelihood=Likelihood.Poisson,
                routes=self._routes,
            )
        else:
            basis, candidates = self._candidates(X, design, centers)
            run = run_engine(
                Likelihood.Poisson,
                self._engine_settings(),
                basis,
                y,
                progress,
                solver="reweighted",
                weights=weights,
                routes=self._routes,
            )
        if progress is not None:
            progress.summary(run, run.trace[-1] if run.trace.size else np.nan)
        check_posterior(self, run)
        run = run._replace(support=candidates[run.support])
        if rows is not None and kernel_entry(design.kernel).columns == "training point":
            run = run._replace(support=rows[run.support])  # the caller's kernel columns
        support = np.unique(run.support)
        coef, alpha, sigma = embed(run, support, design, X.shape[1])
        self._commit(
            seen,
            design,
            centers.copy(),  # the fit owns it: the caller may change X afterwards
            support,
            {
                "coef_": coef,
                "intercept_": run.intercept,
                "alpha_": alpha,
                "sigma_": sigma,
                "n_iter_": run.n_iter,
                "converged_": run.converged,
                "stopped_by_": run.stopped_by,
                "log_marginal_likelihood_": run.trace,
            },
        )
        self._warn_at_limit([run], limit=f"{self._routes.outer_steps} outer steps")
        return self

    def predict(self, X, return_std=False):
        """Expected count at each row of X, over the posterior of the weights.

        The log-rate ``a = phi(x) @ w`` is Gaussian under the Laplace
        posterior, with mean ``m`` and variance ``v``, so the rate is
        log-normal: its mean ``exp(m + v / 2)`` is returned, and with
        ``return_std`` its standard deviation ``sqrt(exp(v) - 1) * exp(m + v
        / 2)`` (the uncertainty of the rate, not the Poisson spread of a
        count around it).

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Inputs; with ``kernel="precomputed"`` the kernel between them
            and the training points.
        return_std : bool, default=False
            Also return the posterior standard deviation of the rate.

        Returns
        -------
        rate : ndarray of shape (n_samples,)
        std : ndarray of shape (n_samples,)
            Only with ``return_std``.
        """
        model = self._published()
        mean, variance = model._latent(check_prediction_data(model, X), with_variance=True)
        with np.errstate(over="ignore", invalid="ignore"):
            rate = check_finite_output(self, np.exp(mean + 0.5 * variance))
            if not return_std:
                return rate
            return rate, check_finite_output(self, np.sqrt(np.expm1(variance)) * rate)

    def score(self, X, y, sample_weight=None):
        """D^2: the fraction of the Poisson deviance of the mean count explained.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        y : array-like of shape (n_samples,)
            Counts.
        sample_weight : array-like of shape (n_samples,), default=None

        Returns
        -------
        score : float
            scikit-learn's ``d2_tweedie_score`` with power 1, the Poisson
            regressors' own score.
        """
        from sklearn.metrics import d2_tweedie_score

        return d2_tweedie_score(y, self.predict(X), sample_weight=sample_weight, power=1)
