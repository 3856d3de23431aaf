"""Every kernel of the table against an independent dense evaluation.

A kernel added to the table needs its row in REFERENCES, and these tests
then check everything the estimators ask of it: its matrix, its diagonal,
the distance of its median width rule, the blocks of the candidate matrix
and of its statistics, and a fit by name against the fit of the same
kernel as a callable.
"""

import numpy as np
import pytest
from scipy.spatial.distance import cdist, pdist

from _lumovex_bindings import rbf_kernel as rbf_values
from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex._kernels import (
    KERNELS,
    basis_statistics,
    kernel_diagonal,
    kernel_matrix,
    resolve_gamma,
    selected_basis,
    training_basis,
)

# Per kernel with centres: K(A, B) from its formula, and the SciPy metric
# whose median over the pairs of training points is 1 / gamma of "median"
# (the power that metric scales with goes with it). None for the kernels
# whose candidates are the columns of X, which have no formula of their own.
REFERENCES = {
    "rbf": (lambda A, B, g, d, c: np.exp(-g * cdist(A, B, "sqeuclidean")), "sqeuclidean"),
    "poly": (lambda A, B, g, d, c: (g * (A @ B.T) + c) ** d, "sqeuclidean"),
    "linear": None,
    "precomputed": None,
}

SETTINGS = {"gamma": 0.4, "degree": 3, "coef0": 0.7}
_WITH_CENTRES = [name for name, entry in KERNELS.items() if entry.has_centres]


def test_every_kernel_of_the_table_has_a_reference():
    assert set(REFERENCES) == set(KERNELS)
    for name, entry in KERNELS.items():
        assert (REFERENCES[name] is None) == (entry.evaluate is None), name
        # The estimators compare these words; another would match none of them.
        assert entry.columns in ("centre", "feature", "training point"), name


@pytest.mark.parametrize("name", _WITH_CENTRES)
def test_kernel_values_diagonal_and_width_match_the_dense_reference(name):
    formula, metric = REFERENCES[name]
    rng = np.random.default_rng(3)
    X, centers = rng.normal(size=(23, 3)) * [1.0, 2.0, 0.5], rng.normal(size=(7, 3))
    args = (SETTINGS["gamma"], SETTINGS["degree"], SETTINGS["coef0"])
    np.testing.assert_allclose(
        kernel_matrix(X, centers, name, *args), formula(X, centers, *args), rtol=1e-12
    )
    own = np.array([formula(x[None], x[None], *args)[0, 0] for x in X])
    np.testing.assert_allclose(kernel_diagonal(X, name, *args), own, rtol=1e-12)
    # The basis on the training rows, a block of 4 rows at a time, is the
    # kernel between them, with k(x, x) on its diagonal.
    basis = training_basis(X, X, name, *args, block_bytes=4 * 8 * 23)
    assert basis.flags.f_contiguous
    np.testing.assert_allclose(basis, formula(X, X, *args), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(np.diag(basis), own, rtol=1e-12)
    # Statistics summed over blocks of 5 rows, with row weights.
    targets, weights = rng.normal(size=23), rng.uniform(0.5, 2.0, size=23)
    dense = formula(X, centers, *args)
    gram, basis_targets, basis_sums = basis_statistics(
        X, centers, targets, name, *args, block_bytes=5 * 8 * 7, weights=weights
    )
    np.testing.assert_allclose(gram, dense.T @ (weights[:, None] * dense), rtol=1e-12)
    np.testing.assert_allclose(basis_targets, dense.T @ (weights * targets), rtol=1e-12)
    np.testing.assert_allclose(basis_sums, dense.T @ weights, rtol=1e-12)
    support = np.array([1, 4])
    np.testing.assert_allclose(
        selected_basis(X, support, centers[support], name, *args), dense[:, support], rtol=1e-12
    )
    # The width rules: the median of the kernel's distance, and scikit-learn's.
    assert resolve_gamma(X, name, "median") == pytest.approx(
        1 / np.median(pdist(X, metric)), rel=1e-12
    )
    assert resolve_gamma(X, name, "scale") == pytest.approx(1 / (3 * X.var()), rel=1e-12)
    assert resolve_gamma(X, name, "auto") == 1 / 3
    assert resolve_gamma(X, name, 0.25) == 0.25


@pytest.mark.parametrize("name", _WITH_CENTRES)
@pytest.mark.parametrize("Estimator", [LumoVexRegressor, LumoVexClassifier])
def test_a_kernel_by_name_fits_as_its_formula_as_a_callable(name, Estimator):
    formula, _ = REFERENCES[name]
    rng = np.random.default_rng(8)
    X = rng.uniform(-1, 1, size=(70, 2))
    y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2 + 0.05 * rng.normal(size=70)
    if Estimator is LumoVexClassifier:
        y = y > np.median(y)
    settings = dict(max_iter=200, tol=0)
    by_name = Estimator(kernel=name, **SETTINGS, **settings).fit(X, y)
    as_callable = Estimator(kernel=lambda A, B: formula(A, B, *SETTINGS.values()), **settings).fit(
        X, y
    )
    assert by_name.gamma_ == SETTINGS["gamma"] and as_callable.gamma_ is None
    np.testing.assert_array_equal(by_name.support_, as_callable.support_)
    X_new = rng.uniform(-1.5, 1.5, size=(20, 2))
    if Estimator is LumoVexRegressor:
        # The predictive std through the augmented model reads the diagonal.
        for augment in (False, True):
            np.testing.assert_allclose(
                by_name.predict(X_new, return_std=True, augment=augment),
                as_callable.predict(X_new, return_std=True, augment=augment),
                rtol=1e-8,
                atol=1e-10,
            )
    else:
        np.testing.assert_allclose(
            by_name.predict_proba(X_new), as_callable.predict_proba(X_new), rtol=1e-8
        )


def test_the_engines_rbf_values_come_column_major_and_refuse_other_widths():
    rng = np.random.default_rng(4)
    X, centers = rng.normal(size=(9, 2)), rng.normal(size=(4, 2))
    values = rbf_values(X, centers, 0.3)
    assert values.flags.f_contiguous and values.shape == (9, 4)
    np.testing.assert_allclose(values, np.exp(-0.3 * cdist(X, centers, "sqeuclidean")), rtol=1e-13)
    assert rbf_values(X[:0], centers, 0.3).shape == (0, 4)
    with pytest.raises(ValueError, match="same number of columns"):
        rbf_values(X, centers[:, :1], 0.3)
