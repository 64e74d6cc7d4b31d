# The package's functions: the checks of checks.R, then the libraries'
# routine of the same name, registered by src/init.c. .C works on copies, so
# no R value is ever changed.

kovra_teststat <- function(x, e, workers = 1L, progress = FALSE) {
  .kovra_check_workers(workers, "kovra_teststat")
  .kovra_check_flag(progress, "progress", "kovra_teststat")
  a <- .kovra_teststat_args(x, e, batch = TRUE)
  if (!is.null(a$b)) return(.kovra_batch_stats(a, workers, progress = progress))
  .kovra_one_statistic(a, workers)
}

# The statistic of checked arguments a with one weight vector a$e.
.kovra_one_statistic <- function(a, workers) {
  terms <- a$n * (a$n - 1) / 2 * max(a$p, 0)
  if (terms < .kovra_work_terms)
    return(.C("teststat_", x = a$x, n = a$n, p = a$p, e = a$e, stat = double(1L),
              NAOK = TRUE, PACKAGE = "kovra")$stat)
  # One plain weight vector (b = 1, lde = 1) through the tiled kernel: the
  # module's bits.
  .kovra_work(a, a$e, 1L, 1L, .kovra_threads(workers, terms))
}

# teststat_work_ on x with the weights block e (lde by n, b vectors), its
# workspace allocated by the C wrapper in src/init.c.
.kovra_work <- function(a, e, lde, b, threads)
  .Call("kovra_teststat_work_", a$x, a$n, a$p, e, as.integer(lde), as.integer(b),
        as.integer(threads), PACKAGE = "kovra")

kovra_generx <- function(z, w, base) {
  a <- .kovra_generx_args(z, w, base)
  .C("generx_", z = a$z, w = a$w, base = a$base, m = a$m, q = a$q, out = double(a$m),
     NAOK = TRUE, PACKAGE = "kovra")$out
}

# The batch call's layout, chunks and workers: docs/bindings-policy.md in the
# source tree describes them once for this package and the Python binding
# (python/kovra/_parallel.py; python/tests/test_binding_numbers.py holds the
# two bindings' numbers equal), with the measurements behind the numbers. In
# short: teststat_work_ takes the weights of one call as an lde-by-n matrix
# whose column a holds row a's weights (the transpose of a chunk of e's
# columns, padded); lde is the chunk's width rounded up to whole cache lines,
# plus one line when that is a multiple of 64 doubles; a call holds at most
# about 4 MiB of weights and at least one 32-vector tile.
.kovra_chunk_bytes <- 4 * 2^20
.kovra_chunk_min <- 32
# A vector e goes to teststat_work_ from this many inner-product terms
# (n(n-1)/2 * p) on, and its calls run threads from .kovra_thread_terms
# terms on; a pair-replicate term of the chains costs about
# .kovra_chain_over_gram inner-product terms of the tiled kernel.
.kovra_work_terms <- 2^21
.kovra_thread_terms <- 2^24
.kovra_chain_over_gram <- 4.5
# The weight of the chains against the inner products in .kovra_parts, for
# calls too small for the library's threads: fitted to 4 workers on Zen 4
# (docs/bindings-policy.md).
.kovra_split_weight <- 3

.kovra_lde <- function(width) {
  lde <- ceiling(width / 8) * 8
  if (lde %% 64 == 0) lde + 8 else lde
}

.kovra_chunk_width <- function(n, chunk_bytes = .kovra_chunk_bytes,
                               chunk_min = .kovra_chunk_min)
  max(chunk_min, floor(chunk_bytes / (8 * max(n, 1)) / 8) * 8)

# A text progress bar for `total` units of work that appears only once the
# work has taken `after` seconds, so that short calls draw nothing: advance(k)
# after k more units, close() at the end (whatever way the call is left).
.kovra_progress <- function(enabled, total, after = 1) {
  if (!enabled) return(list(advance = function(units) NULL, close = function() NULL))
  started <- proc.time()[["elapsed"]]
  finished <- 0
  bar <- NULL
  list(advance = function(units) {
    finished <<- finished + units
    if (is.null(bar) && proc.time()[["elapsed"]] - started >= after)
      bar <<- utils::txtProgressBar(min = 0, max = total, style = 3)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, finished)
  }, close = function() if (!is.null(bar)) close(bar))
}

# An interrupt (Ctrl-C) is acted on here, between two library calls: the
# routine itself cannot be stopped.
.kovra_check_interrupt <- function() invisible(.C("kovra_check_interrupt_", PACKAGE = "kovra"))

# Columns lo..hi of e in consecutive calls within the budget; the statistics
# in column order. Each replicate has its own call's bits, so neither the
# chunks nor the workers change any. done(columns) is told after each call.
.kovra_batch_columns <- function(a, lo, hi, chunk_bytes = .kovra_chunk_bytes,
                                 chunk_min = .kovra_chunk_min, done = NULL, threads = 1L) {
  width <- .kovra_chunk_width(a$n, chunk_bytes, chunk_min)
  stats <- double(hi - lo + 1)
  for (start in seq(lo, hi, by = width)) {
    .kovra_check_interrupt()
    cols <- start:min(start + width - 1, hi)
    b <- length(cols)
    lde <- .kovra_lde(b)
    # (a long vector where lde * n passes 2^31 - 1: .Call takes it)
    weights <- matrix(0, lde, a$n)
    weights[seq_len(b), ] <- t(a$e[, cols, drop = FALSE])
    stats[cols - lo + 1] <- .kovra_work(a, weights, lde, b, threads)
    if (!is.null(done)) done(b)
  }
  stats
}

# What the package reads once per R session.
.kovra_session <- new.env(parent = emptyenv())

# The processors this process may run on (its CPU affinity), read once per
# session from the system by src/init.c without starting a shell;
# parallel::detectCores() (which runs one on Linux) only where the system
# does not say.
.kovra_processors <- function() {
  if (is.null(.kovra_session$processors)) {
    cores <- .Call("kovra_processors_", PACKAGE = "kovra")
    if (is.na(cores)) cores <- parallel::detectCores()
    .kovra_session$processors <- if (is.na(cores) || cores < 1) 1L else as.integer(cores)
  }
  .kovra_session$processors
}

# teststat_work_'s threads for a call of `terms` inner-product and
# pair-replicate terms: workers, but no more than there are processors, and
# one for a call too small to share.
.kovra_threads <- function(workers, terms) {
  if (terms < .kovra_thread_terms || workers <= 1) return(1L)
  as.integer(max(1, min(workers, .kovra_processors())))
}

# How many parts the B columns are split into, each in a forked process with
# the rest of the workers as the library's threads. The library's threads
# share one pass of inner products (G) and run the replicates' sums (the
# chains, C) side by side, a range of replicates on each thread; parts
# recompute the inner products and copy their results back. So a call of
# `terms` large enough for threads is one part with every worker a library
# thread (docs/bindings-policy.md). Smaller calls run no library threads,
# nor does the routine at p < 16 (its scratch-free kernel): there, with w workers, k parts of one thread cost about G k / w + C / k, least at
# k = sqrt(w C / G), C / G taken as .kovra_split_weight * b / p. Never more
# parts than 32-column tiles or processors, and one where R cannot fork
# (Windows, where the workers are all the library's threads).
.kovra_parts <- function(workers, b, p = 1, terms = 0) {
  if (.Platform$OS.type == "windows" || (terms >= .kovra_thread_terms && p >= 16)) return(1L)
  workers <- min(workers, .kovra_processors())
  best <- round(sqrt(workers * .kovra_split_weight * b / max(p, 1)))
  as.integer(max(1, min(workers, ceiling(b / .kovra_chunk_min), best)))
}

# Whether one call takes longer than about half a second: n(n-1)/2 pairs,
# each with an inner product of p products and a term for each of the
# call's columns, at 0.4-0.5 cycles a pair-replicate term; an inner-product
# term costs about 1.5 of those on the scratch-free kernel (p < 16) and
# 1 / .kovra_chain_over_gram on the tiled one (counted here on one thread).
# Then an interrupt checked between calls comes late, so even a single part
# runs in a forked process, which an interrupt kills.
.kovra_long_calls <- function(a) {
  width <- min(a$b, .kovra_chunk_width(a$n))
  gram <- if (a$p >= 16) a$p / .kovra_chain_over_gram else 1.5 * a$p
  a$n * (a$n - 1) / 2 * (gram + width) > 2^31
}

# The B columns in consecutive parts, each in a forked process where there
# is more than one (or where one call runs long), each part's calls running
# the library's threads. part(a, lo, hi, ..., threads) computes one part (a
# parameter so that the tests can make a worker die); a progress bar appears
# after progress_after seconds.
.kovra_batch_stats <- function(a, workers, progress = FALSE, ...,
                               part = .kovra_batch_columns, progress_after = 1) {
  if (a$b == 0L) return(double(0L))
  bar <- .kovra_progress(progress, a$b, after = progress_after)
  on.exit(bar$close())
  advance <- bar$advance
  width <- min(a$b, .kovra_chunk_width(a$n))
  terms <- a$n * (a$n - 1) / 2 * (a$p + width)
  parts <- .kovra_parts(workers, a$b, a$p, terms)
  threads <- .kovra_threads(max(1, floor(min(workers, .kovra_processors()) / parts)), terms)
  bounds <- floor(a$b * (0:parts) / parts)
  if (parts == 1L && (.Platform$OS.type == "windows" || !.kovra_long_calls(a)))
    return(part(a, 1, a$b, ..., done = if (progress) advance, threads = threads))
  results <- .kovra_fork_parts(parts, function(k) part(a, bounds[k] + 1, bounds[k + 1], ...,
                                                       threads = threads),
                               describe = function(k) sprintf("columns %s to %s",
                                 .kovra_int(bounds[k] + 1), .kovra_int(bounds[k + 1])),
                               done = function(k) if (progress) advance(bounds[k + 1] - bounds[k]))
  for (k in seq_len(parts))
    if (!is.double(results[[k]]) || length(results[[k]]) != bounds[k + 1] - bounds[k])
      stop("kovra_teststat: worker ", k, " of ", parts, " returned ",
           length(results[[k]]), " values for its ", bounds[k + 1] - bounds[k],
           " columns", call. = FALSE)
  unlist(results)
}

# run(k) for k = 1..parts, each in a process of its own (parallel::mcparallel),
# watched from this one: the results in order, or an error naming the worker
# that failed (an error in it, or a process that ended without a result:
# killed, by the out-of-memory killer's SIGKILL or another signal, or
# crashed). Never a partial list. Whatever way this function is left (an
# error, Ctrl-C), the workers still running are killed and reaped, so that
# none is left computing. Where a worker cannot be forked (the process limit,
# RLIMIT_NPROC, or memory), it and the parts after it run in this process
# once the others are started, with a warning: each part's statistics are the
# same wherever it runs. fork(expr) starts a worker (a parameter so that the
# tests can make it fail).
.kovra_fork_parts <- function(parts, run, describe = function(k) "", done = function(k) NULL,
                              poll_seconds = 0.1,
                              fork = function(expr) parallel::mcparallel(expr, silent = TRUE)) {
  jobs <- vector("list", parts)
  running <- logical(parts)
  on.exit({
    left <- which(running)
    if (length(left)) {
      for (k in left) tools::pskill(jobs[[k]]$pid, tools::SIGKILL)
      suppressWarnings(parallel::mccollect(jobs[left], wait = TRUE))
    }
  })
  forked <- 0L
  for (k in seq_len(parts)) {
    job <- tryCatch(fork(run(k)), error = function(e) e)
    if (inherits(job, "error")) {
      .Call("kovra_unblock_child_signal_", PACKAGE = "kovra")
      # (a lone part is forked only so that an interrupt can stop it: no
      # worker the caller asked for is missing)
      if (parts > 1)
        warning("kovra_teststat: worker ", k, " of ", parts, " (", describe(k), ") could ",
                "not start: ", conditionMessage(job), "; ",
                if (k == parts) "its part runs" else paste("parts", k, "to", parts, "run"),
                " in this process, with the same results", call. = FALSE)
      break
    }
    jobs[[k]] <- job
    running[k] <- TRUE
    forked <- k
  }
  results <- vector("list", parts)
  for (k in seq_len(parts - forked) + forked) {
    results[[k]] <- run(k)
    done(k)
  }
  pids <- vapply(seq_len(parts), function(k) if (k <= forked) jobs[[k]]$pid else NA_integer_, 0L)
  worker <- function(k) sprintf("worker %d of %d (process %d, %s)", k, parts, pids[k],
                                describe(k))
  while (any(running)) {
    .kovra_check_interrupt()
    # (its warning that a job delivered nothing becomes the error below)
    got <- suppressWarnings(parallel::mccollect(jobs[which(running)], wait = FALSE,
                                                timeout = poll_seconds))
    for (i in seq_along(got)) {
      k <- match(as.integer(names(got)[i]), pids)
      value <- got[[i]]
      # A worker is done once its result (or its error) is read; NULL is
      # the end of its output without either.
      running[k] <- FALSE
      if (is.null(value))
        stop("kovra_teststat: ", worker(k), " ended without a result: it was killed ",
             "(by a signal, e.g. the out-of-memory killer's SIGKILL) or crashed; ",
             "no statistic is returned", call. = FALSE)
      if (inherits(value, "try-error"))
        stop("kovra_teststat: ", worker(k), " failed: ",
             conditionMessage(attr(value, "condition")), call. = FALSE)
      results[[k]] <- value
      done(k)
    }
  }
  results
}
