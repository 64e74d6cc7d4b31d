# kovra_test's replicates lo .. hi - 1 (numbered from 0), from the seed
# alone: the same bits whichever process computes which range, in whatever
# chunks, on however many of the library's threads.
#
# Rademacher: replicate r is teststat_flip_'s replicate r, the statistic of e
# times the signs of counter r (kovra_signs); nothing of size n x B is ever
# formed. Gaussian: replicate r is the statistic of e times column r mod
# .kovra_gauss_block of block floor(r / .kovra_gauss_block), an n-by-block
# matrix of rnorm draws after set.seed(the block's own seed), so any process
# can draw any block; the weights go to teststat_work_ a chunk of whole
# blocks at a time, within the batch call's budget (.kovra_chunk_width).

.kovra_gauss_block <- 32
# Rademacher calls, as the Python binding cuts them (docs/bindings-policy.md):
# about 2^27 pair-replicate adds each, so that an interrupt is acted on
# within a fraction of a second; at least 4 p replicates (and 256), so that
# the inner products each call forms afresh stay a small part of it; at
# most 2^20 (8 MiB of results).
.kovra_flip_adds <- 2^27
.kovra_flip_max <- 2^20

.kovra_flip_width <- function(n, p) {
  pairs <- max(1, n * (n - 1) / 2)
  min(.kovra_flip_max, max(floor(.kovra_flip_adds / pairs), 4 * p, 256))
}

# width: replicates per library call (the tests choose small ones).
.kovra_replicate_range <- function(a, multipliers, seed, lo, hi, workers, progress = FALSE,
                                   width = NULL) {
  if (hi <= lo) return(double(0L))
  bar <- .kovra_progress(progress, hi - lo)
  on.exit(bar$close())
  if (multipliers == "rademacher") .kovra_flip_range(a, seed, lo, hi, workers, bar$advance, width)
  else .kovra_gauss_range(a, seed, lo, hi, workers, bar$advance, width)
}

.kovra_flip_range <- function(a, seed, lo, hi, workers, done, width = NULL) {
  if (is.null(width)) width <- .kovra_flip_width(a$n, a$p)
  threads <- .kovra_threads(workers, a$n * (a$n - 1) / 2 * (a$p + min(width, hi - lo)))
  stats <- double(hi - lo)
  for (start in seq(lo, hi - 1, by = width)) {
    .kovra_check_interrupt()
    b <- min(width, hi - start)
    stats[start - lo + seq_len(b)] <-
      .Call("kovra_teststat_flip_", a$x, a$n, a$p, a$e, seed, start, as.integer(b),
            as.integer(threads), PACKAGE = "kovra")
    done(b)
  }
  stats
}

# Block k's multipliers, n by .kovra_gauss_block: Mersenne-Twister with
# inversion, seeded by kovra_block_seed_(seed, k) (src/init.c). The caller
# restores the user's generator.
.kovra_gauss_multipliers <- function(n, seed, block) {
  set.seed(.Call("kovra_block_seed_", seed, as.double(block), PACKAGE = "kovra"), kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  matrix(stats::rnorm(n * .kovra_gauss_block), n, .kovra_gauss_block)
}

# (width: whole blocks)
.kovra_gauss_range <- function(a, seed, lo, hi, workers, done, width = NULL) {
  saved <- .kovra_save_rng()
  on.exit(.kovra_restore_rng(saved))
  g <- .kovra_gauss_block
  if (is.null(width)) width <- max(g, floor(.kovra_chunk_width(a$n) / g) * g)
  threads <- .kovra_threads(workers, a$n * (a$n - 1) / 2 * (a$p + min(width, hi - lo)))
  stats <- double(hi - lo)
  # Chunks start on block boundaries (the first may start inside one).
  start <- lo
  while (start < hi) {
    .kovra_check_interrupt()
    end <- min(hi, (floor(start / g) * g) + width)
    b <- end - start
    lde <- .kovra_lde(b)
    weights <- matrix(0, lde, a$n)
    for (block in floor(start / g):floor((end - 1) / g)) {
      columns <- max(start, block * g):(min(end, (block + 1) * g) - 1)
      multipliers <- .kovra_gauss_multipliers(a$n, seed, block)[, columns - block * g + 1,
                                                                 drop = FALSE]
      weights[columns - start + 1, ] <- t(a$e * multipliers)
    }
    stats[start - lo + seq_len(b)] <- .kovra_work(a, weights, lde, b, threads)
    done(b)
    start <- end
  }
  stats
}

# The user's generator state (.Random.seed in the global environment, or
# its absence), to be put back after the Gaussian blocks have reseeded it.
.kovra_save_rng <- function() {
  if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
}
.kovra_restore_rng <- function(saved) {
  if (is.null(saved)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
      rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", saved, envir = globalenv())
  }
}

# The B replicates over a parallel cluster: one range per node, cut on
# Gaussian block boundaries, each computed there from the seed alone with
# `workers` library threads. The nodes load this package (they must find it
# on their .libPaths()).
.kovra_cluster_replicates <- function(cl, a, multipliers, seed, B, workers) {
  unit <- if (multipliers == "gaussian") .kovra_gauss_block else 1
  nodes <- length(cl)
  bounds <- pmin(B, floor(ceiling(B / unit) * (0:nodes) / nodes) * unit)
  ranges <- lapply(seq_len(nodes), function(k) bounds[k + 0:1])
  ranges <- ranges[vapply(ranges, function(r) r[2] > r[1], TRUE)]
  a$b <- NULL
  parts <- parallel::clusterApply(cl, ranges, .kovra_remote_range, a = a,
                                  multipliers = multipliers, seed = seed, workers = workers)
  for (k in seq_along(ranges))
    if (!is.double(parts[[k]]) || length(parts[[k]]) != diff(ranges[[k]]))
      stop("kovra_test: cluster node ", k, " returned ", length(parts[[k]]),
           " values for replicates ", .kovra_int(ranges[[k]][1]), " to ",
           .kovra_int(ranges[[k]][2] - 1), call. = FALSE)
  unlist(parts)
}

.kovra_remote_range <- function(range, a, multipliers, seed, workers)
  .kovra_replicate_range(a, multipliers, seed, range[1], range[2], workers)
