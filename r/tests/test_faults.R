# Faults from outside. An interrupt during a long kovra_teststat: a child Rscript
# with the installed package starts a bootstrap of some seconds, and a
# background shell sends it SIGINT after one second. The call must end
# within about a second of the signal, leave no forked worker behind, and
# the next call must be right. And a worker killed by its pid: an error, not
# a partial result. (The package's other faults are tested in its
# tinytest suite, inst/tinytest/test_faults.R.)
#   Rscript r/tests/test_faults.R        with R_LIBS naming the installed package

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "checks.R"))
if (.Platform$OS.type == "windows") {
  cat("skipped: SIGINT from a shell: not on Windows\n")
  quit(status = 0L)
}

child <- '
library(kovra)
args <- as.integer(commandArgs(TRUE))
workers <- args[1]
n <- args[2]; p <- args[3]; b <- args[4]
x <- matrix(1, n, p)
x[c(TRUE, FALSE), ] <- 0.5
e <- matrix(1, n, b)
invisible(kovra_teststat(x[1:3, ], e[1:3, 1:2]))
forked <- function() {   # processes forked from this one (the same command)
  me <- readLines("/proc/self/comm")
  n <- 0L
  for (pid in list.files("/proc", pattern = "^[0-9]+$")) {
    stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"))),
                     error = function(err) "")
    fields <- strsplit(sub("^.*\\\\) ", "", stat[1]), " ")[[1]]
    comm <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "comm"))),
                     error = function(err) "")
    if (length(fields) >= 2 && fields[2] == Sys.getpid() && identical(comm, me)) n <- n + 1L
  }
  n
}
system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)   # R adds the &
start <- Sys.time()
outcome <- tryCatch({ kovra_teststat(x, e, workers = workers, progress = FALSE); "finished" },
                    interrupt = function(i) "interrupted")
cat(outcome, format(as.numeric(Sys.time() - start, units = "secs")), forked(), "\\n")
cat(sprintf("%a", kovra_teststat(c(1, 2, 3), cbind(c(1, 1, 1), c(1, -1, 1)))), "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(child, script)
rscript <- file.path(R.home("bin"), "Rscript")
# workers, n, p, B: calls of 128 columns, about a third of a second each,
# some seconds of them; then one call of seconds (n = 30000: 450 M pairs
# for its 32 columns), which R cannot stop, so it runs in a worker process
# that it kills.
for (shape in list(c(1, 4000, 4, 6000), c(3, 4000, 4, 6000), c(1, 30000, 4, 64))) {
  workers <- shape[1]
  name <- sprintf("interrupt, %d worker%s, n = %d, p = %d, B = %d", workers,
                  if (workers > 1) "s" else "", shape[2], shape[3], shape[4])
  out <- suppressWarnings(system2(rscript, c("--vanilla", script, shape), stdout = TRUE,
                                  stderr = TRUE, timeout = 60))
  lines <- strsplit(trimws(out), " +")
  report <- Filter(function(l) l[1] %in% c("interrupted", "finished"), lines)
  ok <- length(report) == 1L
  check(paste(name, ": the call is interrupted"), ok && report[[1]][1] == "interrupted",
        paste(out, collapse = "\n"))
  if (ok) {
    seconds <- as.numeric(report[[1]][2])
    # the signal comes after 1 s; then about a second at most
    check(paste(name, ": within about a second of SIGINT"), seconds < 2.5,
          sprintf("the call ended %.2f s after it started", seconds))
    check(paste(name, ": no worker left"), report[[1]][3] == "0",
          paste(report[[1]][3], "forked processes left"))
  }
  check(paste(name, ": the next call is right"),
        any(vapply(lines, function(l) identical(l, c("0x1.9249249249249p+0", "-0x1.6db6db6db6db7p-1")),
                   NA)), paste(out, collapse = "\n"))
}
unlink(script)

# A worker killed from outside by its pid (SIGKILL, as the out-of-memory
# killer sends it) while it computes: the call stops with an error naming
# it, never with the other workers' statistics alone.
killed <- '
library(kovra)
# three workers whatever this machine has (they are capped at its processors)
assign("processors", 8L, envir = kovra:::.kovra_session)
n <- 2000; p <- 4; b <- 12000
x <- matrix(1, n, p)
x[c(TRUE, FALSE), ] <- 0.5
e <- matrix(1, n, b)
invisible(kovra_teststat(x[1:3, ], e[1:3, 1:2]))
system(sprintf("(sh %s %d)", commandArgs(TRUE)[1], Sys.getpid()), wait = FALSE)
result <- tryCatch(kovra_teststat(x, e, workers = 3, progress = FALSE), error = conditionMessage)
if (is.character(result)) cat("error:", result, "\n") else cat("values:", length(result), "\n")
cat(sprintf("%a", kovra_teststat(c(1, 2, 3), cbind(c(1, 1, 1), c(1, -1, 1)))), "\n")
'
script <- tempfile(fileext = ".R")
writeLines(killed, script)
# after 1 s, SIGKILL to the first child of process $1 that runs its program
killer <- tempfile(fileext = ".sh")
writeLines(c('sleep 1',
             'me=$(cat /proc/$1/comm)',
             'for d in /proc/[0-9]*; do',
             '  ppid=$(sed "s/^.*) //" $d/stat 2>/dev/null | cut -d" " -f2)',
             '  if [ "$ppid" = "$1" ] && [ "$(cat $d/comm 2>/dev/null)" = "$me" ]; then',
             '    kill -KILL ${d#/proc/}; break',
             '  fi',
             'done'), killer)
out <- suppressWarnings(system2(rscript, c("--vanilla", script, killer), stdout = TRUE,
                                stderr = TRUE, timeout = 60))
unlink(killer)
check("a worker killed by pid: an error naming it",
      any(grepl(paste0("^error: kovra_teststat: worker [1-3] of 3 \\(process [0-9]+, columns ",
                       "[0-9]+ to [0-9]+\\) ended without a result: it was killed"), out)),
      paste(out, collapse = "\n"))
check("a worker killed by pid: the next call is right",
      any(grepl("^0x1.9249249249249p\\+0 -0x1.6db6db6db6db7p-1", out)), paste(out, collapse = "\n"))
unlink(script)

# Workers that cannot start: as an unprivileged user whose processes are
# limited to 6 (RLIMIT_NPROC), a call with more workers than that forks what
# it can and computes the other parts itself, with a warning and the same
# bits; the processor count (no shell: one would not start) is still the
# processors this process may run on; and nothing is printed at exit. Ten
# columns: below the tiled route's, where the call is cut into parts (a
# call with the tiled route's threads is one part).
limited <- '
library(kovra)
processors <- kovra:::.kovra_processors()   # read under the limit, before the override
assign("processors", 8L, envir = kovra:::.kovra_session)   # eight workers on any machine
set.seed(5)
x <- matrix(rnorm(200 * 10), 200)
e <- matrix(rnorm(200 * 2000), 200)
singles <- vapply(seq_len(ncol(e)), function(j) kovra_teststat(x, e[, j]), 0)
got <- kovra_teststat(x, e, workers = 8, progress = FALSE)
cat("same bits:", identical(got, singles, num.eq = FALSE), "
")
cat("processors:", processors, length(parallel::mcaffinity()), "
")
'
setpriv <- Sys.which("setpriv")
if (Sys.info()[["effective_user"]] != "root" || !nzchar(setpriv)) {
  cat("skipped: the process limit needs root and setpriv to run a child as nobody\n")
} else {
  script <- tempfile(fileext = ".R")
  writeLines(limited, script)
  # nobody may not reach the installed package (a clone in root's home,
  # mode 700): the child loads a copy of it.
  library_copy <- tempfile("rlib")
  dir.create(library_copy)
  file.copy(find.package("kovra"), library_copy, recursive = TRUE)
  Sys.chmod(c(dirname(script), script, library_copy), "755")
  out <- suppressWarnings(system2(setpriv, c(
    "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/bash", "-c",
    shQuote(sprintf("ulimit -u 6 && HOME=/tmp OPENBLAS_NUM_THREADS=1 R_LIBS=%s exec %s --vanilla %s",
                    shQuote(library_copy), rscript, script))), stdout = TRUE, stderr = TRUE,
    timeout = 120))
  shown <- paste(out, collapse = "\n")
  check("process limit: the same bits", any(out == "same bits: TRUE "), shown)
  check("process limit: a warning naming the worker that could not start",
        grepl("kovra_teststat: worker [2-7] of [0-9]+ \\(columns [0-9]+ to [0-9]+\\) could not start: unable to fork", shown),
        shown)
  check("process limit: the processors from the affinity, no shell",
        any(grepl("^processors: ([0-9]+) \\1 $", out)), shown)
  check("process limit: nothing at exit", !any(grepl("shutting down|Error", out)), shown)
  unlink(c(script, library_copy), recursive = TRUE)
}
finish("r_package_faults")
