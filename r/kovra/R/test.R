# kovra_test: the multiplier bootstrap test of the pairwise statistic, from
# data to an htest in one call; kovra_signs: the signs of its Rademacher
# replicates. The replicates themselves (in ranges, chunks and on a cluster)
# are in replicates.R, the argument checks in test_args.R.
#
# Under the null the weights e are residuals unrelated to x, so flipping
# their signs (or multiplying them by normal draws) leaves the statistic's
# distribution unchanged; the observed statistic is ranked among B such
# replicates. Large values are the alternative: under it the residuals carry
# x's signal, rows aligned through e, and ||sum_a e_a x_a||^2 grows.

kovra_test <- function(x, e, B = 999L, multipliers = c("rademacher", "gaussian"), seed = NULL,
                       alternative = c("greater", "two.sided", "less"), workers = 1L,
                       progress = FALSE, cl = NULL, center = FALSE) {
  fn <- "kovra_test"
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(e)))
  multipliers <- .kovra_check_choice(multipliers, "multipliers", c("rademacher", "gaussian"), fn)
  alternative <- .kovra_check_choice(alternative, "alternative",
                                     c("greater", "two.sided", "less"), fn)
  B <- .kovra_check_replicates(B, fn)
  .kovra_check_workers(workers, fn)
  .kovra_check_flag(progress, "progress", fn)
  .kovra_check_flag(center, "center", fn)
  .kovra_check_cluster(cl, fn)
  a <- .kovra_teststat_args(x, .kovra_weights(e, fn), fn = fn)
  if (is.null(dim(a$x))) dim(a$x) <- c(a$n, a$p)
  if (center) {
    a$x <- .Call("kovra_center_", a$x, PACKAGE = "kovra")
  } else {
    .kovra_warn_uncentred(a, fn)
  }
  # Drawn before the user's generator state is saved: the draw advances it,
  # as any random function would, so set.seed() makes the test reproducible.
  seed <- if (is.null(seed)) .kovra_draw_seed() else .kovra_check_seed(seed, fn)

  statistic <- .kovra_one_statistic(a, workers)
  replicates <- if (is.null(cl)) {
    .kovra_replicate_range(a, multipliers, seed, 0, B, workers, progress = progress)
  } else {
    .kovra_cluster_replicates(cl, a, multipliers, seed, B, workers)
  }
  structure(list(
    statistic = c(T = statistic),
    parameter = c(B = B),
    p.value = .kovra_p_value(statistic, replicates, alternative),
    alternative = alternative,
    method = paste0("Multiplier bootstrap test of the pairwise statistic (",
                    if (multipliers == "rademacher") "Rademacher" else "Gaussian",
                    " multipliers", if (center) ", x centred", ")"),
    data.name = data_name,
    p.value.normal = .kovra_p_value_normal(statistic, alternative),
    replicates = replicates,
    seed = seed), class = "htest")
}

# (1 + #{j : T*_j >= T}) / (B + 1) for "greater", <= for "less", |T*_j| >= |T|
# for "two.sided": ties count, so that the p-value is never below its exact
# level under the null. NaN where the statistic or a replicate is one.
.kovra_p_value <- function(statistic, replicates, alternative) {
  beyond <- switch(alternative,
                   greater = replicates >= statistic,
                   less = replicates <= statistic,
                   two.sided = abs(replicates) >= abs(statistic))
  if (is.nan(statistic) || anyNA(beyond)) return(NaN)
  (1 + sum(beyond)) / (length(replicates) + 1)
}

# The statistic is about N(0, 1) under the null when no pair of rows
# dominates the sums.
.kovra_p_value_normal <- function(statistic, alternative)
  switch(alternative,
         greater = stats::pnorm(statistic, lower.tail = FALSE),
         less = stats::pnorm(statistic),
         two.sided = 2 * stats::pnorm(-abs(statistic)))

# A seed in [0, 2^53) from R's generator: 21 bits, then 32. (runif's values
# are whole multiples of 2^-32 under the default Mersenne-Twister, so each
# product below is a whole number before floor; other generators give as
# many bits or more.)
.kovra_draw_seed <- function()
  floor(stats::runif(1L) * 2^21) * 2^32 + floor(stats::runif(1L) * 2^32)

kovra_signs <- function(n, B, seed, first = 0) {
  fn <- "kovra_signs"
  n <- .kovra_check_whole(n, "n", 0, .kovra_count_max, fn)
  B <- .kovra_check_whole(B, "B", 0, .kovra_count_max, fn)
  seed <- .kovra_check_seed(seed, fn)
  first <- .kovra_check_first(first, B, fn)
  .Call("kovra_signs_", as.integer(n), as.integer(B), seed, first, PACKAGE = "kovra")
}
