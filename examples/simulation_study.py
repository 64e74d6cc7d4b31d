#!/usr/bin/python3
"""A small simulation study: size and power of the multiplier bootstrap.

The same study as the R package's vignette. Each replicate has n = 150
rows and p = 4 covariates, each a moving average of order q of its own
standard normal noise (kovra.generx over a base of zeros), so neighbouring
rows are correlated. The response is beta times the first covariate plus
standard normal noise; under the null model (beta = 0) the residuals are the
centred response. The p-value comes from kovra.test's multiplier
bootstrap: B = 199 replicates with random signs, the observed statistic
ranked among them (large values reject). The covariates are centred by the
test (center=True): the residuals sum to zero, and uncentred columns would
bias the statistic downwards.

Prints the rejection rate at the 5% level for every order and effect, and,
when matplotlib is installed, plots it to a PNG file.

    /usr/bin/python3 examples/simulation_study.py [--plot FILE] [--workers K]
"""

import argparse
import time

import numpy as np

import kovra

N, P, B, REPLICATES = 150, 4, 199, 200
ORDERS = (1, 3, 6)
EFFECTS = (0.0, 0.1, 0.2, 0.3)


def covariates(rng, q):
    w = np.full(q, 1 / np.sqrt(q))   # unit variance whatever the order
    return np.column_stack([kovra.generx(rng.standard_normal(N + q - 1), w, np.zeros(N))
                            for _ in range(P)])


def p_value(rng, x, e, workers):
    return kovra.test(x, e, B=B, rng=rng, workers=workers, center=True).pvalue


def study(rng, workers):
    rejection = np.empty((len(ORDERS), len(EFFECTS)))
    for i, q in enumerate(ORDERS):
        for j, beta in enumerate(EFFECTS):
            rejected = 0
            for _ in range(REPLICATES):
                x = covariates(rng, q)
                y = beta * x[:, 0] + rng.standard_normal(N)
                rejected += p_value(rng, x, y - y.mean(), workers) <= 0.05
            rejection[i, j] = rejected / REPLICATES
    return rejection


def plot(rejection, path):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed (python3-matplotlib): no plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 4))
    for i, q in enumerate(ORDERS):
        ax.plot(EFFECTS, rejection[i], marker="o", label="MA order %d" % q)
    ax.axhline(0.05, linestyle=":", color="grey")
    ax.set(xlabel="effect beta", ylabel="rejection rate at 5%", ylim=(0, 1),
           title="Size and power of the multiplier bootstrap")
    ax.legend(loc="upper left", frameon=False)
    fig.savefig(path, dpi=100)
    print("plot: %s" % path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", default="simulation_study.png", help="PNG file for the plot")
    parser.add_argument("--workers", type=int, default=1,
                        help="threads for each test's calls (the bits do not depend on it)")
    args = parser.parse_args()

    rng = np.random.default_rng(2026)
    started = time.perf_counter()
    rejection = study(rng, args.workers)
    elapsed = time.perf_counter() - started

    print("Rejection rate at the 5%% level, %d replicates of %d bootstrap statistics each"
          % (REPLICATES, B))
    print("order  " + "".join("beta = %-5g" % beta for beta in EFFECTS))
    for q, row in zip(ORDERS, rejection):
        print("q = %d  " % q + "".join("%-11.3f" % rate for rate in row))
    print("(two standard errors of a rate near 0.05: %.3f; %.1f s)"
          % (2 * np.sqrt(0.05 * 0.95 / REPLICATES), elapsed))
    plot(rejection, args.plot)


if __name__ == "__main__":
    main()
