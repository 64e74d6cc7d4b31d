# An interrupt during a long kovra_teststat, from outside: a child Rscript
# with the installed package starts a bootstrap of some seconds, and a
# background shell sends it SIGINT after one second. The call must end
# within about a second of the signal, leave no forked worker behind, and
# the next call must be right. (The package's other faults are tested in its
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
# some seconds of them; then one call of seconds (p = 4000: its inner
# products alone), which R cannot stop, so it runs in a worker process that
# it kills.
for (shape in list(c(1, 4000, 4, 6000), c(3, 4000, 4, 6000), c(1, 2000, 4000, 64))) {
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
finish("r_package_faults")
