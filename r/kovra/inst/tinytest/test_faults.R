# The package under faults: a worker that dies, workers at its edges, counts
# in messages, progress, and memory that a call must not take. (An interrupt
# during a long call is tested from outside, in r/tests/test_faults.R of the
# source tree.) The policy is written in docs/bindings-policy.md of the source
# tree. tinytest runs this file with the package attached.

set.seed(18)
x <- matrix(rnorm(40 * 5), 40, 5)
e <- matrix(rnorm(40 * 300), 40, 300)
singles <- vapply(seq_len(ncol(e)), function(j) kovra_teststat(x, e[, j]), 0)
a <- kovra:::.kovra_teststat_args(x, e, batch = TRUE)
# (R CMD check --as-cran allows two processes at once.)
workers <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2L else 4L
parts <- kovra:::.kovra_parts(workers, ncol(e))

## A worker that dies: an error naming it, never a partial or shifted vector.
if (.Platform$OS.type != "windows" && parts > 1L) {
  # The worker with the second part kills itself by its pid: as the
  # out-of-memory killer does (SIGKILL), as a polite kill does (SIGTERM), and
  # as a crash does (SIGSEGV; R's handler prints a traceback on stderr before
  # the process ends).
  for (signal in list(c("SIGKILL", tools::SIGKILL), c("SIGTERM", tools::SIGTERM),
                      c("SIGSEGV", 11L))) {
    dying <- function(a, lo, hi, ...) {
      if (lo > 1 && lo <= ncol(e) / parts + 1) tools::pskill(Sys.getpid(), as.integer(signal[2]))
      kovra:::.kovra_batch_columns(a, lo, hi, ...)
    }
    result <- tryCatch(kovra:::.kovra_batch_stats(a, workers, part = dying),
                       error = conditionMessage)
    expect_true(is.character(result) && grepl(paste0(
      "^kovra_teststat: worker 2 of ", parts, " \\(process [0-9]+, columns [0-9]+ to [0-9]+\\) ",
      "ended without a result: it was killed \\(by a signal"), result[1]),
      info = paste(signal[1], "in a worker:", paste(utils::head(result, 3), collapse = " ")))
  }
  # an error in a worker names it and carries the message
  failing <- function(a, lo, hi, ...) if (lo > 1) stop("no memory left") else
    kovra:::.kovra_batch_columns(a, lo, hi, ...)
  expect_error(kovra:::.kovra_batch_stats(a, workers, part = failing),
               "^kovra_teststat: worker [2-9] of [0-9]+ \\(process [0-9]+, columns [0-9]+ to [0-9]+\\) failed: no memory left$")
  # no worker left behind, and the next call is whole
  expect_identical(kovra_teststat(x, e, workers = workers), singles, info = "after the faults")
  children <- function() {
    me <- Sys.getpid()
    stats <- list.files("/proc", pattern = "^[0-9]+$")
    ppid <- vapply(stats, function(pid) {
      line <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"))),
                       error = function(err) "")
      fields <- strsplit(sub("^.*\\) ", "", line[1]), " ")[[1]]
      if (length(fields) >= 2) as.integer(fields[2]) else NA_integer_
    }, 0L)
    comm <- vapply(names(ppid)[which(ppid == me)], function(pid)
      tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "comm"))),
               error = function(err) ""), "")
    sum(comm == readLines("/proc/self/comm"))
  }
  # A worker that has delivered its result is still exiting for a moment
  # (and a zombie until R reaps it): none may be left after a second.
  left <- function() {
    for (i in 1:20) if (children() == 0L) return(0L) else Sys.sleep(0.05)
    children()
  }
  if (dir.exists("/proc/self"))
    expect_equal(left(), 0L, info = "no forked worker left after the faults")
}

## workers: the values the Python binding takes and refuses, with its message.
rule <- "^kovra_teststat: workers must be one whole number from 1 to 2147483647; got "
for (ok in list(1L, 2, 2L, 3.0, 2147483647, 2147483647L)) {
  expect_identical(kovra_teststat(c(1, 2, 3), cbind(c(1, 1, 1), c(1, -1, 1)), workers = ok),
                   c(11 / 7, -5 / 7), info = paste("workers accepted:", format(ok)))
}
for (bad in list(list(0, "0"), list(-1L, "-1"), list(1.5, "1.5"), list(NaN, "NaN"),
                 list(Inf, "Inf"), list(-Inf, "-Inf"), list(2^31, "2147483648"),
                 list(NA, "NA \\(a missing value\\)"), list(NA_integer_, "NA \\(a missing value\\)"),
                 list(NA_real_, "NA \\(a missing value\\)"), list(TRUE, "logical of length 1"),
                 list(NULL, "NULL of length 0"), list("2", "character of length 1"),
                 list(c(2, 2), "numeric of length 2"), list(1 + 0i, "complex of length 1"),
                 list(matrix(2), "a double matrix of length 1"))) {
  for (ev in list(cbind(c(1, 1, 1)), c(1, 1, 1))) {   # checked for a vector e too
    msg <- tryCatch({ kovra_teststat(c(1, 2, 3), ev, workers = bad[[1]]); "<no error>" },
                    error = conditionMessage)
    expect_true(grepl(paste0(rule, bad[[2]], "$"), msg),
                info = paste0("workers refused: ", bad[[2]], ": ", msg))
  }
}
# capped at the 32-column tiles and the processors
expect_true(kovra:::.kovra_parts(2147483647, 100) <= min(4, parallel::detectCores()),
            info = "100 columns: at most 4 parts")
expect_identical(kovra:::.kovra_parts(500, 1), 1L, info = "one column: one part")
expect_identical(kovra_teststat(x, e, workers = 500), singles, info = "workers = 500")

## Counts in messages are digits, never 1e+05.
expect_error(kovra_teststat(matrix(0, 1e5, 1), matrix(0, 99999, 2)),
             "^kovra_teststat: nrow\\(e\\) is 99999 but x has 100000 rows: ")
expect_error(kovra_teststat(double(1e5), double(99999)),
             "^kovra_teststat: length\\(e\\) is 99999 but x has 100000 rows: ")
expect_error(kovra_generx(double(1e5), c(1, 1), double(1e5)),
             "^kovra_generx: length\\(z\\) is 100000; it must be length\\(base\\) \\+ length\\(w\\) - 1 = 100000 \\+ 2 - 1 = 100001$")

## progress: a text bar when asked for and the call has run for a while
## (here at once), nothing otherwise (a call shorter than a second draws
## nothing); no bit changes.
a <- kovra:::.kovra_teststat_args(x, e, batch = TRUE)
for (w in unique(c(1L, min(2L, parts)))) {
  shown <- capture.output(with_bar <- kovra:::.kovra_batch_stats(a, w, progress = TRUE,
                                                                 progress_after = 0))
  expect_true(any(grepl("100%", shown, fixed = TRUE)),
              info = sprintf("progress = TRUE, %d workers: a bar up to 100%%", w))
  expect_identical(with_bar, singles, info = "the bar changes no bit")
  expect_identical(capture.output(kovra_teststat(x, e, workers = w, progress = TRUE)),
                   capture.output(print(singles)), info = "a short call draws no bar")
  expect_identical(capture.output(kovra_teststat(x, e, workers = w, progress = FALSE)),
                   capture.output(print(singles)), info = "progress = FALSE prints nothing")
}
expect_error(kovra_teststat(x, e, progress = NA),
             "^kovra_teststat: progress must be TRUE or FALSE; got NA$")
expect_error(kovra_teststat(x, e, progress = "yes"),
             "^kovra_teststat: progress must be TRUE or FALSE; got character of length 1$")

## Memory: an empty window does not read z, so z is neither converted nor copied.
z <- 1:1e7                          # a compact sequence: no memory behind it yet
invisible(gc(reset = TRUE))
before <- gc()["Vcells", "max used"]
out <- kovra_generx(z, numeric(0), c(1, 2, 3))
extra <- gc()["Vcells", "max used"] - before
expect_identical(out, c(1, 2, 3), info = "empty window: base")
expect_true(extra < 1e6, info = sprintf("empty window: %.0f extra doubles (z has 1e7)", extra))

## One part in a worker process (the way a long single call runs): its
## result whole; a long call is recognised as one.
if (.Platform$OS.type != "windows") {
  expect_identical(kovra:::.kovra_fork_parts(1L, function(k) singles), list(singles),
                   info = "one part forked")
  expect_true(kovra:::.kovra_long_calls(list(n = 30000L, p = 4L, b = 64L)),
              info = "n = 30000, p = 4: seconds a call")
  expect_false(kovra:::.kovra_long_calls(list(n = 2000L, p = 4000L, b = 64L)),
               info = "n = 2000, p = 4000: a fraction of a second on the tiled kernel")
  expect_false(kovra:::.kovra_long_calls(a), info = "this file's shape: a short call")
}

## Workers that cannot be forked (the process limit): the parts from the
## first that fails on run in this process, with a warning naming it, and
## the results whole; a lone part (forked only so that an interrupt can
## stop it) runs here without one.
if (.Platform$OS.type != "windows") {
  failing_from <- function(first) {
    forks <- 0L
    function(expr) {
      forks <<- forks + 1L
      if (forks >= first) stop("unable to fork, possible reason: Resource temporarily unavailable")
      parallel::mcparallel(expr, silent = TRUE)
    }
  }
  for (first in 1:3) {
    warned <- NULL
    got <- withCallingHandlers(
      kovra:::.kovra_fork_parts(3L, function(k) singles[k * 10], describe = function(k) "cols",
                                fork = failing_from(first)),
      warning = function(w) { warned <<- conditionMessage(w); invokeRestart("muffleWarning") })
    expect_identical(got, as.list(singles[c(10, 20, 30)]), info = paste("fork fails from", first))
    expect_identical(warned, paste0(
      "kovra_teststat: worker ", first, " of 3 (cols) could not start: unable to fork, possible ",
      "reason: Resource temporarily unavailable; ",
      if (first == 3) "its part runs" else paste("parts", first, "to 3 run"),
      " in this process, with the same results"), info = paste("fork fails from", first))
  }
  expect_silent(kovra:::.kovra_fork_parts(1L, function(k) 1, fork = failing_from(1)))
  expect_true(kovra:::.kovra_processors() >= 1L, info = "processors from the affinity")
  expect_identical(kovra:::.kovra_processors(), length(parallel::mcaffinity()),
                   info = "the processors this process may run on")
}
