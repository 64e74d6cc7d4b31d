# kovra_teststat(x, e) from R against R's own inexact route (the Gram matrix
# by tcrossprod, then the pair sums), at the shapes of bench/RESULTS.md's
# "From the hosts". The fastest of 9 runs, in ms.
#   Rscript bench/hosts_teststat.R LIBRARY WORKERS LABEL
# LIBRARY: an R library holding the kovra package to time; WORKERS: its
# workers and OpenBLAS's threads (set OPENBLAS_NUM_THREADS to the same).

# The timing helpers, from beside this script.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "host_timing.R"))
args <- commandArgs(TRUE)
library(kovra, lib.loc = args[1])
workers <- as.integer(args[2])
set.seed(15)
for (shape in list(c(500, 5000), c(2000, 500))) {
  n <- shape[1]; p <- shape[2]
  x <- matrix(rnorm(n * p), n, p)
  e <- rnorm(n)
  exact <- fastest(function() kovra_teststat(x, e, workers = workers))
  blas <- fastest(function() {
    G <- tcrossprod(x)
    terms <- (G * outer(e, e))[upper.tri(G)]
    sum(terms) / sqrt(sum(terms * terms))
  })
  gram <- fastest(function() tcrossprod(x))
  cat(sprintf("R %s (%d, %d) workers %d: kovra_teststat %.0f ms, tcrossprod route %.0f ms (tcrossprod alone %.0f ms)\n",
              args[3], n, p, workers, exact, blas, gram))
}
