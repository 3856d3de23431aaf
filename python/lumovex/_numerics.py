"""The limits of double precision that the estimators work within."""

import numpy as np

# The smallest positive double with full precision: below it a variance or
# precision has lost its digits, or is about to become 0.
SMALLEST_NORMAL = np.finfo(np.float64).tiny


def power_of_two_unit(top):
    """2**k with top / 2**k in [1, 2), for top > 0.

    Dividing by a power of two is exact, and values scaled to at most 2 leave
    room for sums and squares that neither overflow nor underflow.
    """
    return np.ldexp(1.0, int(np.frexp(top)[1]) - 1)
