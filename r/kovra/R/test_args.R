# Argument checks of kovra_test and kovra_signs, in the manner of checks.R:
# a bad argument stops, before anything is computed, with a message that
# names the function and the argument.

# A whole number from lo to hi, as a double (R's integers stop at 2^31 - 1).
.kovra_check_whole <- function(value, name, lo, hi, fn, what = NULL) {
  one_number <- is.numeric(value) && length(value) == 1L && is.null(dim(value))
  if (!(one_number && !is.na(value) && value >= lo && value <= hi && value == floor(value)))
    stop(fn, ": ", name, " must be ",
         if (is.null(what)) paste("one whole number from", .kovra_int(lo), "to", .kovra_int(hi))
         else what, "; got ",
         if (length(value) == 1L && is.atomic(value) && is.na(value) && !is.nan(value))
           "NA (a missing value)"
         else if (one_number) format(value, scientific = FALSE, digits = 17)
         else paste(.kovra_describe(value), "of length", length(value)), call. = FALSE)
  as.double(value)
}

.kovra_check_replicates <- function(B, fn) .kovra_check_whole(B, "B", 1, .kovra_count_max, fn)

# Seeds are whole numbers in [0, 2^53): every one is a double exactly, in R
# as in Python, so that a seed printed by one binding reruns the test in the
# other.
.kovra_check_seed <- function(seed, fn)
  .kovra_check_whole(seed, "seed", 0, 2^53 - 1, fn,
                     "one whole number from 0 to 2^53 - 1 (9007199254740991)")

.kovra_check_first <- function(first, B, fn)
  .kovra_check_whole(first, "first", 0, 2^53 - B, fn,
                     paste0("one whole number from 0 to 2^53 - B (", .kovra_int(2^53 - B), ")"))

# One of choices, or the whole vector of them (the default: its first);
# unique abbreviations as match.arg takes them.
.kovra_check_choice <- function(value, name, choices, fn) {
  if (identical(value, choices)) return(choices[1L])
  if (is.character(value) && length(value) == 1L && !is.na(value)) {
    k <- pmatch(value, choices)
    if (!is.na(k)) return(choices[k])
  }
  stop(fn, ": ", name, " must be one of ", paste0('"', choices, '"', collapse = ", "), "; got ",
       if (is.character(value) && length(value) == 1L) paste0('"', value, '"')
       else paste(.kovra_describe(value), "of length", length(value)), call. = FALSE)
}

.kovra_check_cluster <- function(cl, fn) {
  if (!is.null(cl) && !inherits(cl, "cluster"))
    stop(fn, ": cl must be NULL or a cluster from the parallel package ",
         "(e.g. parallel::makePSOCKcluster(2)); got ", .kovra_describe(cl), call. = FALSE)
}

# e: a numeric vector, or an lm or glm fit whose response residuals (y minus
# the fitted mean) are taken.
.kovra_weights <- function(e, fn) {
  if (inherits(e, c("lm", "glm"))) return(as.double(stats::residuals(e, type = "response")))
  .kovra_check_vector(e, "e", fn, "a numeric vector, or an lm or glm fit")
  e
}

# The statistic's numerator is (||sum_a e_a x_a||^2 - sum_a e_a^2 ||x_a||^2) / 2.
# When e sums to zero (the residuals of a null model with an intercept), a
# column mean m of x adds nothing to the first term but sum_a e_a^2 m^2 to
# the second, so uncentred columns only bias the statistic downwards. Both
# "zero" and "centred" are relative, as in the Python binding:
# |sum(e)| <= 1e-8 sum(|e|), and a column is centred when |sum_a x_ak| <=
# 1e-8 sum_a |x_ak| (a column of zeros is). Least-squares residuals with an
# intercept, and columns centred in binary64, meet them by orders of
# magnitude.
.kovra_centring_tolerance <- 1e-8

.kovra_warn_uncentred <- function(a, fn) {
  tol <- .kovra_centring_tolerance
  # (non-finite values skip it: a column holding one is never flagged)
  if (a$n < 2L || a$p < 1L || !all(is.finite(a$e))) return(invisible())
  size <- sum(abs(a$e))
  if (size == 0 || abs(sum(a$e)) > tol * size) return(invisible())
  off <- which(.Call("kovra_uncentred_", a$x, tol, PACKAGE = "kovra"))
  if (length(off))
    warning(fn, ": e sums to zero (as the residuals of a model with an intercept do) but ",
            if (length(off) == 1L) "column " else "columns ",
            paste(utils::head(off, 5L), collapse = ", "), if (length(off) > 5L) ", ...",
            " of x ", if (length(off) == 1L) "is" else "are",
            " not centred: the statistic is then biased downwards and the test loses its ",
            "size and power; centre x's columns (center = TRUE)", call. = FALSE)
  invisible()
}
