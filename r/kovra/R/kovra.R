# The package's functions: the checks of checks.R, then the libraries'
# routine of the same name, registered by src/init.c. .C works on copies, so
# no R value is ever changed.

kovra_teststat <- function(x, e, workers = 1L) {
  .kovra_check_workers(workers, "kovra_teststat")
  a <- .kovra_teststat_args(x, e, batch = TRUE)
  if (!is.null(a$b)) return(.kovra_batch_stats(a, workers))
  .C("teststat_", x = a$x, n = a$n, p = a$p, e = a$e, stat = double(1L),
     NAOK = TRUE, PACKAGE = "kovra")$stat
}

kovra_generx <- function(z, w, base) {
  a <- .kovra_generx_args(z, w, base)
  .C("generx_", z = a$z, w = a$w, base = a$base, m = a$m, q = a$q, out = double(a$m),
     NAOK = TRUE, PACKAGE = "kovra")$out
}

# The batch call's layout and chunks. teststat_batch_ takes the weights of
# one call as an lde-by-n matrix whose column a holds row a's weights: the
# transpose of a chunk of e's columns, padded. lde is the chunk's width
# rounded up to whole cache lines (8 doubles), plus one line when that is a
# multiple of 64 doubles: strides of a multiple of 512 bytes put the rows
# that one tile of replicates walks into few L1 sets (measured: lde = 1024
# is 34% slower than 1032). A call holds at most about 4 MiB of weights
# (n * lde * 8 bytes) and at least one 32-vector tile: beyond the caches the
# replicates' sums run at the memory's speed (3-4 times slower, measured at
# 47 MiB), while each extra call only recomputes the inner products once.
.kovra_chunk_bytes <- 4 * 2^20
.kovra_chunk_min <- 32

.kovra_lde <- function(width) {
  lde <- ceiling(width / 8) * 8
  if (lde %% 64 == 0) lde + 8 else lde
}

# Columns lo..hi of e in consecutive calls within the budget; the statistics
# in column order. Each replicate has its own call's bits, so neither the
# chunks nor the workers change any.
.kovra_batch_columns <- function(a, lo, hi, chunk_bytes = .kovra_chunk_bytes,
                                 chunk_min = .kovra_chunk_min) {
  width <- max(chunk_min, floor(chunk_bytes / (8 * max(a$n, 1)) / 8) * 8)
  stats <- double(hi - lo + 1)
  for (start in seq(lo, hi, by = width)) {
    cols <- start:min(start + width - 1, hi)
    b <- length(cols)
    lde <- .kovra_lde(b)
    if (lde * a$n > .kovra_count_max)
      stop("kovra_teststat: x has ", a$n, " rows; a batch call's ", lde, " x ", a$n,
           " weights exceed what .C passes (", .kovra_count_max, ")", call. = FALSE)
    weights <- matrix(0, lde, a$n)
    weights[seq_len(b), ] <- t(a$e[, cols, drop = FALSE])
    stats[cols - lo + 1] <- .C("teststat_batch_", x = a$x, n = a$n, p = a$p, e = weights,
                               lde = as.integer(lde), b = as.integer(b), stat = double(b),
                               work = double(b), NAOK = TRUE, PACKAGE = "kovra")$stat
  }
  stats
}

# The B columns in `workers` consecutive parts, each in a forked process
# (parallel::mclapply) where the platform forks; one after the other on
# Windows, which does not.
.kovra_batch_stats <- function(a, workers, ...) {
  if (a$b == 0L) return(double(0L))
  parts <- min(workers, a$b)
  bounds <- floor(a$b * (0:parts) / parts)
  run <- function(k) .kovra_batch_columns(a, bounds[k] + 1, bounds[k + 1], ...)
  if (parts == 1L || .Platform$OS.type == "windows")
    return(unlist(lapply(seq_len(parts), run)))
  results <- mclapply(seq_len(parts), run, mc.cores = parts, mc.preschedule = FALSE)
  for (r in results) if (inherits(r, "try-error")) stop(attr(r, "condition"))
  unlist(results)
}
