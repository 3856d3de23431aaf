"""Sparse fit of a noisy sinc on a Gaussian-kernel basis through the raw engine.

Prints the chosen columns, the number of iterations and the error against the
noiseless curve.
"""

import numpy as np

from lumovex import LumoVex

x = np.linspace(-10.0, 10.0, 100)
clean = np.sinc(x / np.pi)  # sin(x) / x
targets = clean + 0.1 * np.random.default_rng(0).standard_normal(x.size)
basis = np.exp(-((x[:, None] - x[None, :]) ** 2) / 9.0)  # one candidate per point

result = LumoVex(use_bias=True).inference(basis, targets)
chosen = result["relevant_idx"]
kernels = chosen[:-1]  # the bias column (index 100) comes last
prediction = basis[:, kernels] @ result["mean"][:-1] + result["mean"][-1]
rms = np.sqrt(np.mean((prediction - clean) ** 2))

print(f"chosen columns: {kernels.tolist()} + bias")
print(f"centres: {np.round(x[kernels], 2).tolist()}")
stopped = "converged" if result["status"] == 0 else "iteration limit"
print(f"iterations: {result['n_iter']} ({stopped})")
print(f"noise std estimate: {result['beta'] ** -0.5:.4f} (true 0.1)")
print(f"RMS error against the noiseless sinc: {rms:.4f}")
