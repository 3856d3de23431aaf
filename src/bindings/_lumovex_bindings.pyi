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
    """exp(-gamma * |x - c|^2) for each row x of points and row c of centres.

    Returns an (n, k) array in Fortran order. The squared distance is
    (|x|^2 + |c|^2) - 2 x.c floored at 0; with same_points (centres are
    points) a point's distance to itself is 0.
    """
    ...

def reweighted_rows_block(
    request: _RowPass,
    block: npt.NDArray[np.generic],
    targets: npt.NDArray[np.generic],
    weights: npt.NDArray[np.generic],
    sums: _RowSums | None = None,
) -> _RowSums:
    """Add one block of rows' terms of a pass of `LumoVex.inference_reweighted_rows`.

    block holds the block's values in all request["features"] columns, or in
    request["block_columns"] when that is not None; targets are its 0/1
    labels and weights its row weights. sums (None: zeros) is added to in
    place and returned; sums of different blocks add up key by key. Runs
    without the interpreter lock. Raises ValueError for a block or sums of
    the wrong shape.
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
    """The settings of one kind of fit; each `inference` call returns its own results."""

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
        """Fit basis (N x F, one candidate per column) to targets (N).

        With use_bias a column of ones is appended as column F. callback, if
        given, is called after every iteration; returning True ends the run
        there with its results (status 3), an exception it raises (or
        KeyboardInterrupt) abandons the run; a callback that calls this object
        again raises RuntimeError. Raises RuntimeError for unusable arrays or
        numerics, ValueError for unusable noise settings, MemoryError naming
        the sizes of a fit that does not fit.
        """
    def inference_from_statistics(
        self,
        gram: npt.NDArray[np.generic],
        basis_targets: npt.NDArray[np.generic],
        targets_sum_squares: SupportsFloat | SupportsIndex,
        targets_sum: SupportsFloat | SupportsIndex,
        n_samples: SupportsInt | SupportsIndex,
        basis_sums: npt.NDArray[np.generic] | None = None,
        *,
        callback: Callable[[_IterationReport], object] | None = None,
        start_idx: npt.NDArray[np.generic] | None = None,
        start_alpha: npt.NDArray[np.generic] | None = None,
    ) -> _InferenceResult:
        """The Gaussian fit `inference` gives, from the data's sufficient statistics.

        gram = basis.T @ basis, basis_targets = basis.T @ targets,
        targets_sum_squares = targets @ targets, targets_sum = targets.sum(),
        n_samples = N and, read only with use_bias, basis_sums =
        basis.sum(axis=0). start_idx and start_alpha (together) start the run
        from that selection and those prior precisions, on the caller's
        column scales, instead of from one function. Raises ValueError for a
        Bernoulli engine, statistics of inconsistent shapes, an unusable
        start, and statistics no rows can have (non-finite, asymmetric or
        indefinite gram, targets_sum_squares below the targets' projection,
        sums or rank beyond n_samples), naming the argument.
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
        """Bernoulli fit by the reweighted route, with the result dict of `inference`.

        Outer steps: the Laplace mode of the current selection, the weighted
        Gaussian problem there (weights y (1 - y), pseudo-targets, unit
        noise), and a run of the Gaussian algorithm on its statistics from
        the current selection (4 actions, four times as many each step after,
        up to `iterations`; a step that lowers the Laplace evidence is retried
        with a quarter of the actions, down to one). Status 0 when a step
        changes no function and no log precision by more than tolerance (or
        none raises the evidence), 1 after outer_iterations steps. n_iter
        counts outer steps and the trace holds the Laplace evidence after
        each; the callback gets one report per outer step, with
        "inner_actions". weights (N, finite, non-negative) multiply each
        row's term of the log-likelihood, so a row of weight k counts as k
        copies of it. Raises ValueError for a Gaussian engine and unusable
        settings or weights, RuntimeError for a callback that calls this
        object again, MemoryError naming the sizes of a fit that does not fit.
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
        """`inference_reweighted` on rows read through a callable, not a stored basis.

        Every pass over the rows is one call rows(request), which returns the
        pass's sums over all rows: the sums of `reweighted_rows_block` over
        the caller's blocks, in any grouping. request["block_columns"] is None
        when a block holds all n_features columns, else the few columns a
        Newton step reads. Row weights are the blocks' own. With whole_gram
        each outer step's pass computes the whole weighted Gram matrix, else
        its columns come from passes of their own as the inner run reads
        them. Results agree with `inference_reweighted` on the same rows to
        rounding. An exception of rows (KeyboardInterrupt included) abandons
        the run. start_mean (the warm start's weights on the caller's scales,
        where its Newton search starts) and start_budget (its first outer
        step's inner actions; 0 for 4) continue an earlier run from its
        "mean" and "next_budget"; start_gain (what earlier steps gained) is
        added to the gain the tolerance's test measures rises against.
        """
