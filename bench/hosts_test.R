# kovra_test from R against the plain-R route of the same sign-flip test,
# and the time of small calls.
#   Rscript bench/hosts_test.R LIBRARY LABEL
# LIBRARY: an R library holding the kovra package to time. Run it with
# OPENBLAS_NUM_THREADS=1: the rows are one thread for both routes.
#
# The plain-R route is given its n-by-B sign matrix for free (kovra_signs,
# outside the timing): G <- tcrossprod(x), the replicates' numerators
# ((e s)' G (e s) - sum_a G_aa e_a^2) / 2 by one matrix product, and one
# denominator for all replicates (the signs leave it unchanged), then the
# p-value. Before anything is timed, its statistics are checked against
# kovra_test's to rounding (they are not the exact bits: BLAS sums in its
# own order, with FMA).

# The timing helpers, from beside this script.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "host_timing.R"))
args <- commandArgs(TRUE)
library(kovra, lib.loc = args[1])
label <- if (length(args) > 1) args[2] else ""

plain_test <- function(x, e, signs) {
  G <- tcrossprod(x)
  upper <- upper.tri(G)
  terms <- (G * outer(e, e))[upper]
  denominator <- sqrt(sum(terms * terms))
  observed <- sum(terms) / denominator
  w <- e * signs
  numerators <- (colSums(w * (G %*% w)) - colSums(diag(G) * w * w)) / 2
  replicates <- numerators / denominator
  list(statistic = observed, replicates = replicates,
       p.value = (1 + sum(replicates >= observed)) / (length(replicates) + 1))
}

set.seed(21)
for (shape in list(c(200, 2000, 2000), c(1000, 1000, 2000))) {
  n <- shape[1]; p <- shape[2]; B <- shape[3]
  x <- scale(matrix(rnorm(n * p), n, p), scale = FALSE)
  e <- rnorm(n)
  signs <- kovra_signs(n, B, seed = 1)
  exact <- kovra_test(x, e, B = B, seed = 1)
  plain <- plain_test(x, e, signs)
  scale_of <- max(abs(exact$replicates))
  stopifnot(max(abs(plain$replicates - exact$replicates)) <= 1e-9 * scale_of,
            abs(plain$statistic - exact$statistic) <= 1e-9 * abs(exact$statistic) + 1e-12)
  runs <- if (n >= 1000) 5 else 9
  t_exact <- fastest(function() kovra_test(x, e, B = B, seed = 1), runs)
  t_plain <- fastest(function() plain_test(x, e, signs), runs)
  # where each route's time goes
  t_observed <- fastest(function() kovra_teststat(x, e), runs)
  t_flip <- fastest(function() .Call("kovra_teststat_flip_", x, as.integer(n), as.integer(p), e,
                                     1, 0, as.integer(B), 1L, PACKAGE = "kovra"), runs)
  t_gram <- fastest(function() tcrossprod(x), runs)
  G <- tcrossprod(x)
  w <- e * signs
  t_product <- fastest(function() G %*% w, runs)
  cat(sprintf(paste("R %s (%d, %d, %d), 1 thread: kovra_test %.1f ms, plain R %.1f ms: %.2fx",
                    "[kovra: observed statistic %.1f, teststat_flip_ %.1f; plain: tcrossprod %.1f, G %%*%% W %.1f]\n"),
              label, n, p, B, t_exact, t_plain, t_plain / t_exact, t_observed, t_flip, t_gram,
              t_product))
}

# 1000 small calls at (n, p, B) = (50, 5, 20), each timed on its own: the
# median per call.
per_call <- function(f, calls = 1000) {
  f()
  times <- double(calls)
  for (i in seq_len(calls)) times[i] <- seconds(f)
  median(times) * 1e3
}
x <- matrix(rnorm(250), 50, 5)
e <- rnorm(50)
weights <- e * kovra_signs(50, 20, seed = 3)
cat(sprintf("R %s 1000 calls at (50, 5, 20), median per call: kovra_teststat with a 50 x 20 e %.3f ms, kovra_test %.3f ms, kovra_teststat with a vector e %.3f ms\n",
            label, per_call(function() kovra_teststat(x, weights)),
            per_call(function() kovra_test(x, e, B = 20, seed = 3)),
            per_call(function() kovra_teststat(x, e))))
