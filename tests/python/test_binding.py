import numpy as np
import pytest

import _lumovex_bindings as lb


def test_likelihood_members_are_exported():
    assert lb.Likelihood.Gaussian == lb.Gaussian == lb.Likelihood(0)
    assert int(lb.Likelihood.Bernoulli) == 1


@pytest.mark.parametrize("basis, message", [
    (np.ones(4), "basis must be 2D"),
    (np.array([["a"]]), "basis must be convertible to float64"),
])
def test_inference_rejects_bad_basis(basis, message):
    with pytest.raises(RuntimeError, match=message):
        lb.LumoVex().inference(basis, np.ones(4))
