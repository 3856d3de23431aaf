"""LumoVex core bindings: the sparse Bayesian learning engine."""

from typing import (
    Callable,
    ClassVar,
    NotRequired,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    TypedDict,
)

import numpy as np
import numpy.typing as npt

class Likelihood:
    """Observation model: Gaussian regression or Bernoulli (logistic) classification."""

    Gaussian: ClassVar[Likelihood]
    Bernoulli: ClassVar[Likelihood]
    Poisson: ClassVar[Likelihood]
    __members__: ClassVar[dict[str, Likelihood]]

    def __init__(self, value: SupportsInt) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: SupportsInt) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Gaussian: Likelihood
Bernoulli: Likelihood
Poisson: Likelihood

class _InferenceResult(TypedDict):
    """What `LumoVex.inference` returns; only a name for type checkers.

    All arrays are on the caller's column scale, in ascending column order.
    `alpha` are weight precisions and `beta` is the noise precision (NaN for
    Bernoulli). Each alpha is the prior precision of the weight on the
    caller's column: the engine's precision for the unit-length column times
    that column's squared norm.
    """

    mean: npt.NDArray[np.float64]
    covariance: npt.NDArray[np.float64]
    relevant_idx: npt.NDArray[np.int64]
    alpha: npt.NDArray[np.float64]
    beta: float
    n_iter: int
    status: int  # 0 converged, 1 iteration limit, 2 stalled under tolerance, 3 callback
    log_marginal_likelihood_trace: npt.NDArray[np.float64]
    # inference_reweighted_rows only: the inner actions of a next outer step
    next_budget: NotRequired[int]

class _RowPass(TypedDict):
    """A pass of `LumoVex.inference_reweighted_rows`; only a name for type checkers."""

    # 0 lengths, 1 correlations, 2 first fit, 3 Newton step, 4 weighted problem, 5 Gram columns
    kind: int
    likelihood: Likelihood
    features: int
    scales: npt.NDArray[np.float64]
    used: npt.NDArray[np.int64]
    w: npt.NDArray[np.float64]
    missing: npt.NDArray[np.int64]
    full_gram: bool
    block_columns: npt.NDArray[np.int64] | None

class _RowSums(TypedDict):
    """The sums of one pass, as `reweighted_rows_block` returns them."""

    scalar: npt.NDArray[np.float64]
    vector: npt.NDArray[np.float64]
    second: npt.NDArray[np.float64]
    matrix: npt.NDArray[np.float64]

def rbf_kernel(
    points: npt.NDArray[np.generic],
    centres: npt.NDArray[np.generic],
    gamma: float,
    same_points: bool = False,
) -> npt.NDArray[np.float64]:
    """Gaussian kernel values exp(-gamma * |x - c|^2) of each row x of points at
    each row c of centres.

    Parameters
    ----------
    points : numpy.ndarray, shape (n, d)
    centres : numpy.ndarray, shape (k, d)
    gamma : float
    same_points : bool
        Whether centres are the points themselves: a point's distance to
        itself is then exactly 0.

    Returns
    -------
    numpy.ndarray, shape (n, k), Fortran order
        The squared distance is formed as (|x|^2 + |c|^2) - 2 x.c and floored
        at 0. C-ordered float64 inputs are read without a copy; the arithmetic
        runs without the interpreter lock.
    """
    ...

def reweighted_rows_block(
    request: _RowPass,
    block: npt.NDArray[np.generic],
    targets: npt.NDArray[np.generic],
    weights: npt.NDArray[np.generic],
    sums: _RowSums | None = None,
) -> _RowSums:
    """Add one block of rows' terms of a pass of ``inference_reweighted_rows``.

    Parameters
    ----------
    request : dict
        The pass, as ``inference_reweighted_rows`` hands it to ``rows``.
    block : numpy.ndarray, shape (n, C)
        The block's values in the caller's columns: all ``request["features"]``
        of them, or ``request["block_columns"]`` when that is not None.
        Fortran order is read without a copy.
    targets, weights : numpy.ndarray, shape (n,)
        The block's 0/1 labels and row weights (ones for an unweighted fit).
    sums : dict or None
        The sums of earlier blocks of the same pass, which this call adds to in
        place and returns; None starts from zero. Sums of different blocks
        add up key by key.

    Returns
    -------
    dict
        "scalar" (1,), "vector", "second" and "matrix" (Fortran order), the
        arrays of the pass's sums. The arithmetic runs without the interpreter
        lock.
    """

class _IterationReport(TypedDict):
    """What the callback of `LumoVex.inference` receives after every iteration."""

    iteration: int
    action: int  # 0 none, 1 re-estimate, 2 add, 3 delete, 4 terminate, 5 deferred, 6 aligned
    candidate: int
    n_relevant: int
    log_marginal_likelihood: float
    gamma_sum: float
    beta: float
    delta: float
    inner_actions: int  # inference_reweighted: actions of the outer step's Gaussian run; else 0

class LumoVex:
    """Sparse Bayesian learning with the fast marginal-likelihood algorithm.

    One object holds the settings of a kind of fit; every ``inference`` call runs
    the algorithm afresh and returns its own results.

    Parameters
    ----------
    likelihood : Likelihood, default=Likelihood.Gaussian
        ``Gaussian`` for regression, ``Bernoulli`` for 0/1 classification
        (logistic link, Laplace approximation), ``Poisson`` for counts (log
        link, Laplace approximation; ``inference_reweighted`` and
        ``inference_reweighted_rows`` only).
    iterations : int, default=1000
        The iteration budget; a run that reaches it reports status 1.
    use_bias : bool, default=False
        Append a column of ones to the basis; it is in the model from the start
        and never leaves it.
    verbose : bool, default=False
        Print progress lines on the process's standard output (C level: a
        notebook does not show them; use ``callback`` there).
    prioritize_addition, prioritize_deletion : bool, default=False, True
        Which kind of action wins when both are available.
    fixed_noise : bool, default=False
        Keep the noise precision at ``1 / noise_std**2`` (Gaussian).
    noise_std : float or None, default=None
        Noise standard deviation (Gaussian); None starts from a tenth of the
        targets' standard deviation.
    tolerance : float, default=0.0
        Early stop, off at 0: the run also ends (status 2) once the log marginal
        likelihood rose, over the last ``tolerance_window`` iterations, by at
        most ``tolerance`` times its gain since the first iteration. A stop it asks
        for is deferred, like the termination test's, by an iteration that
        recomputes the state.
    tolerance_window : int, default=100
        The number of iterations over which ``tolerance`` measures the rise.

    Notes
    -----
    ``alpha`` are prior precisions of the weights and ``beta`` the noise
    precision: the opposite of scikit-learn's naming. One object runs one fit at
    a time; calls from several threads on the same object wait for each other.
    """

    def __init__(
        self,
        likelihood: Likelihood = ...,
        iterations: SupportsInt | SupportsIndex = 1000,
        use_bias: bool = False,
        verbose: bool = False,
        prioritize_addition: bool = False,
        prioritize_deletion: bool = True,
        fixed_noise: bool = False,
        noise_std: SupportsFloat | SupportsIndex | None = None,
        tolerance: SupportsFloat | SupportsIndex = 0.0,
        tolerance_window: SupportsInt | SupportsIndex = 100,
    ) -> None: ...
    def inference(
        self,
        basis: npt.NDArray[np.generic],
        targets: npt.NDArray[np.generic],
        *,
        callback: Callable[[_IterationReport], object] | None = None,
    ) -> _InferenceResult:
        """Fit ``basis`` (N x F, one candidate basis function per column) to ``targets`` (N).

        Parameters
        ----------
        basis : numpy.ndarray, shape (N, F)
            Any numeric dtype (cast to float64). A Fortran-ordered float64 array is
            read fastest.
        targets : numpy.ndarray, shape (N,)
            Real values (Gaussian) or 0/1 labels (Bernoulli).
        callback : callable or None, keyword-only
            Called after every iteration with a dict: "iteration", "action" (0 none,
            1 re-estimate, 2 add, 3 delete, 4 terminate, 5 termination deferred by a
            recomputation, 6 addition deferred by alignment), "candidate" (the column
            concerned), "n_relevant", "log_marginal_likelihood", "gamma_sum", "beta"
            and "delta" (the gain of the action). Returning True ends the run after
            that iteration with its results (status 3). An exception it raises
            abandons the run and propagates; the object stays usable.

        Returns
        -------
        dict
            "mean", "covariance" (Fortran order), "relevant_idx" (ascending; with
            use_bias the bias is column F), "alpha", "beta" (NaN for Bernoulli),
            "n_iter", "status" (0 converged, 1 iteration limit, 2 the evidence
            stalled under ``tolerance``, 3 the callback returned True),
            "log_marginal_likelihood_trace" (one entry per iteration, without the
            -(N/2) log(2 pi) constant).

        Raises
        ------
        RuntimeError
            Unusable arrays (not 2-D/1-D, not convertible to float64, mismatched
            lengths), numerics (a failed factorisation), or a callback that calls
            this object again (the running fit holds it).
        ValueError
            Unusable noise settings.
        MemoryError, KeyboardInterrupt
            As themselves (MemoryError naming the sizes of the fit); the object keeps
            its earlier results.
        """
    def inference_from_statistics(
        self,
        gram: npt.NDArray[np.generic],
        basis_targets: npt.NDArray[np.generic],
        targets_sum_squares: SupportsFloat | SupportsIndex,
        targets_sum: SupportsFloat | SupportsIndex,
        n_samples: SupportsFloat | SupportsIndex,
        basis_sums: npt.NDArray[np.generic] | None = None,
        *,
        callback: Callable[[_IterationReport], object] | None = None,
        start_idx: npt.NDArray[np.generic] | None = None,
        start_alpha: npt.NDArray[np.generic] | None = None,
    ) -> _InferenceResult:
        """Gaussian fit from the data's sufficient statistics.

        Gives the fit that ``inference(basis, targets)`` gives, from

        - ``gram``: ``basis.T @ basis``, shape (F, F);
        - ``basis_targets``: ``basis.T @ targets``, shape (F,);
        - ``targets_sum_squares``: ``targets @ targets``;
        - ``targets_sum``: ``targets.sum()``;
        - ``n_samples``: N, the number of rows (positive and finite; for the
          statistics of weighted rows, the sum of the weights: with the noise
          learned it counts the observations the noise is estimated from, and
          must exceed the independent columns);
        - ``basis_sums``: ``basis.sum(axis=0)``, shape (F,); needed with
          ``use_bias`` (the column of ones joins the statistics there) and
          ignored without it;
        - ``callback``: as in ``inference``;
        - ``start_idx``, ``start_alpha`` (keyword-only, together): start from this
          selection (columns of ``gram``; with ``use_bias`` F is the bias, which
          joins the start when it is missing) with these prior precisions, on the
          caller's column scales (as a result dictionary's "relevant_idx" and
          "alpha"), instead of from one function.

        Every statistic is a sum over rows, so they can be accumulated over blocks
        of rows. The run takes every inner product with the samples from these
        statistics, so its cost does not depend on N. The results agree with
        ``inference`` up to rounding, which long runs of gains near the rounding
        level of a low-noise residual can amplify into a different course. Returns
        the same dictionary as ``inference``. Raises ValueError for a Bernoulli
        engine, for statistics of inconsistent shapes, for an unusable start and
        for statistics that no rows can have (non-finite, an asymmetric or
        indefinite gram, targets_sum_squares below the targets' projection, sums or
        rank beyond n_samples), naming the argument.
        """
    def inference_reweighted(
        self,
        basis: npt.NDArray[np.generic],
        targets: npt.NDArray[np.generic],
        outer_iterations: SupportsInt | SupportsIndex = 100,
        tolerance: SupportsFloat | SupportsIndex = 1e-3,
        *,
        callback: Callable[[_IterationReport], object] | None = None,
        start_idx: npt.NDArray[np.generic] | None = None,
        start_alpha: npt.NDArray[np.generic] | None = None,
        weights: npt.NDArray[np.generic] | None = None,
    ) -> _InferenceResult:
        """Bernoulli or Poisson fit by the reweighted route: for Bernoulli the
        same fixed points as ``inference``, reached by whole Gaussian runs on
        weighted statistics.

        At the Laplace mode of the current selection, the Gaussian problem with
        rows weighted by the likelihood's curvature (y (1 - y) for Bernoulli,
        the rate e^a for Poisson), pseudo-targets and unit noise has the
        likelihood's sparsity and quality factors. Each outer step finds that mode
        (Newton's method over the selected columns), forms the problem's
        statistics in one pass over the rows (in blocks of rows) and runs the
        Gaussian algorithm on them, from the current selection: 4 actions in the
        first step and four times as many in each step after, up to
        ``iterations``. A step whose Laplace evidence falls is retried with a
        quarter of the actions, down to the one action ``inference`` would take;
        when even that falls, the run stops as converged. The weighted problem's
        Gram matrix is computed column by column as the Gaussian run reads it
        (the rest of it in one product once the columns read beyond the start
        selection reach a sixteenth), or whole in the step's pass when its run is
        likely to add that many (judged from the additions of the step before) or
        the selection holds most of them; the run uses one BLAS thread, so that its
        result does not depend on the thread setting.

        Parameters
        ----------
        basis, targets : numpy.ndarray
            As for ``inference``; targets are 0/1 labels (Bernoulli) or counts,
            finite and >= 0 (Poisson; others raise ValueError).
        outer_iterations : int, default=100
            The budget of outer steps; a run that reaches it reports status 1.
        tolerance : float, default=1e-3
            Converged (status 0) when a step changes no selected function and no
            log precision by this much (the sequential loop stops a re-estimate
            below 1e-3 in log alpha). The object's own ``tolerance`` (> 0) also
            ends a run (status 2) after a step that ran its whole budget of
            actions, once the evidence has risen, over the latest steps that
            together took at least ``tolerance_window`` actions, by at most
            ``tolerance`` times what it gained since the first step.
        callback : callable or None, keyword-only
            Called after every outer step with the dict of ``inference``, where
            "iteration" counts outer steps, "action" is 4 on the converged step and
            0 otherwise, "log_marginal_likelihood" is the Laplace evidence, "delta"
            its change and "inner_actions" the actions of the step's Gaussian run;
            returning True ends the run after that step with its results
            (status 3).
        start_idx, start_alpha : numpy.ndarray or None, keyword-only
            Start from this selection and these prior precisions (on the caller's
            column scales; with ``use_bias`` column F is the bias) instead of one
            function.
        weights : numpy.ndarray or None, keyword-only
            Row weights (N, finite, non-negative, not all zero): row n's term of
            the log-likelihood is multiplied by weights[n], so its gradient and
            curvature are too (B = diag(w y (1 - y))), and a row of weight k counts
            as k copies of it. None weights every row 1.

        Returns
        -------
        dict
            As ``inference``: "n_iter" counts outer steps and the trace holds the
            Laplace evidence after each. The interpreter's signal handlers run
            between blocks of rows and between actions, so Ctrl-C stops a run
            promptly and leaves the object's earlier results.
        """
    def inference_reweighted_rows(
        self,
        rows: Callable[[_RowPass], _RowSums],
        n_features: SupportsInt | SupportsIndex,
        outer_iterations: SupportsInt | SupportsIndex = 100,
        tolerance: SupportsFloat | SupportsIndex = 1e-3,
        *,
        callback: Callable[[_IterationReport], object] | None = None,
        start_idx: npt.NDArray[np.generic] | None = None,
        start_alpha: npt.NDArray[np.generic] | None = None,
        whole_gram: bool = True,
        start_mean: npt.NDArray[np.generic] | None = None,
        start_budget: SupportsInt | SupportsIndex = 0,
        start_gain: SupportsFloat | SupportsIndex = 0.0,
    ) -> _InferenceResult:
        """``inference_reweighted`` on rows read through a callable instead of a
        stored basis.

        Every pass the route makes over the rows (column lengths, the first
        function, each Newton step's evaluation, each outer step's weighted
        problem) is one call ``rows(request)``, which returns the pass's sums over
        all rows: for each block of rows it holds, the caller calls
        ``reweighted_rows_block(request, block, targets, weights, sums)`` and adds
        up what the blocks return (blocks may be summed in any grouping, on any
        machine). ``request["block_columns"]`` says which of the ``n_features``
        columns a block must hold: None for all of them, or the indices of the few
        a Newton step reads, so that kernel values can be computed for those
        columns only. The callable is called with the interpreter lock held; an
        exception it raises (KeyboardInterrupt included) abandons the run.

        Parameters
        ----------
        rows : callable
            rows(request: dict) -> dict of sums, as ``reweighted_rows_block``
            returns them.
        n_features : int
            F, the columns of the rows (without the bias).
        outer_iterations, tolerance, callback, start_idx, start_alpha
            As for ``inference_reweighted``. Row weights are the rows' own (the
            ``weights`` each block passes), trusted to be finite and non-negative.
        whole_gram : bool, default=True, keyword-only
            Each outer step's pass also computes the whole weighted Gram matrix
            (one symmetric product over the rows). False computes its columns as
            the Gaussian run reads them, a pass for each batch, as
            ``inference_reweighted`` does: cheaper where passes are cheap.
        start_mean, start_budget, start_gain : keyword-only
            Continue an earlier run from its end, with ``start_idx`` and
            ``start_alpha``: start_mean (its "mean", the weights on the caller's
            scales where the Newton search starts), start_budget (its
            "next_budget", the first outer step's inner actions; 0 for 4) and
            start_gain (what its steps gained, added to the gain the tolerance's
            test measures rises against).

        Returns
        -------
        dict
            As ``inference_reweighted``. The column lengths and the first
            function's weight are sums over blocks here, so results agree with
            ``inference_reweighted`` on the same rows to rounding, not bit for bit;
            also "next_budget", the inner actions the next step would take.
        """
