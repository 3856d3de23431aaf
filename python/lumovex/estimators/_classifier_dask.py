"""The classifier's fit on a Dask X whose passes run on the row chunks: the
route's test, and what such a fit needs (classes, width, centres and one
DaskRows source per binary problem), computed with the fewest reductions."""

import numpy as np

from .. import _dask
from .._kernels import has_centres, kernel_entry
from .._row_passes import DaskRows
from .._validation import check_centers, check_classes, check_dask_rows
from ._base import DesignParams


def dask_rows_apply(estimator):
    """Whether a classifier fit on a Dask X runs its passes on the chunks.

    The others (no centres, a kernel whose columns are not centres such as
    "linear" or "precomputed", and the sequential solver) need the whole
    candidate matrix and gather the rows.
    """
    return (
        has_centres(estimator.kernel)
        and estimator.centers is not None
        and estimator.solver != "sequential"
        and estimator.max_iter >= 1
    )


def _on_cluster():
    try:
        from distributed import default_client

        default_client()
    except (ImportError, ValueError):
        return False
    return True


def dask_problems(estimator, X, y):
    """What a classifier fit on a Dask X needs: (seen, design, centers, classes, sources).

    Only the classes and their counts, the width rule's reductions and the
    centres are computed here; sources holds one DaskRows per binary problem.
    """
    import dask
    import dask.array as da
    from sklearn.utils.class_weight import compute_class_weight
    from sklearn.utils.multiclass import check_classification_targets

    owner = type(estimator).__name__
    X = _dask.rows_only(owner, X)
    y = check_dask_rows(owner, X, y if _dask.is_dask_array(y) else np.asarray(y), labels=True)
    y = y.rechunk((X.chunks[0],)) if _dask.is_dask_array(y) else da.from_array(y, (X.chunks[0],))
    if _on_cluster():
        # Every pass reads the rows: keep them on the workers rather than
        # rebuild (or resend) them for each.
        X, y = dask.persist(X, y)
    classes, counts = dask.compute(*da.unique(y, return_counts=True))
    check_classification_targets(classes)
    check_classes(estimator, classes)
    class_weights = None
    if estimator.class_weight is not None:
        if estimator.gamma in ("median", "scale") and kernel_entry(estimator.kernel).has_width:
            raise ValueError(
                f"{owner}: with a Dask X, class_weight needs a float gamma (or 'auto'): the "
                f"'median' and 'scale' widths of weighted rows are not computed chunk by chunk"
            )
        if isinstance(estimator.class_weight, str):  # "balanced"
            per_class = counts.sum() / (classes.size * counts)
        else:
            per_class = compute_class_weight(estimator.class_weight, classes=classes, y=classes)
        if np.any(per_class <= 0):
            raise ValueError(
                f"{owner}: with a Dask X, every class weight must be positive; leave the "
                f"rows of a class out of X instead"
            )
        class_weights = (classes, np.asarray(per_class, dtype=np.float64))
    gamma = _dask.resolve_gamma(X, estimator.kernel, estimator.gamma)
    design = DesignParams(
        estimator.kernel, gamma, estimator.degree, estimator.coef0, bool(estimator.use_bias)
    )
    centers = _dask.resolve_centers(
        X, check_centers(estimator.centers, design.kernel, X), estimator.random_state
    )
    positives = classes[1:] if classes.size == 2 else classes
    sources = [DaskRows(X, y, centers, design, positive, class_weights) for positive in positives]
    return {"n_features_in_": X.shape[1]}, design, centers, classes, sources
