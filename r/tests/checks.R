# The checks that the R test scripts share: a count of passed and failed
# checks, and results compared as bits (the bytes of writeBin), never with ==,
# which calls -0 and +0 equal and NaN unequal to itself.

passed <- 0L
failed <- 0L
check <- function(name, ok, detail = "") {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
  } else {
    failed <<- failed + 1L
    cat("FAIL:", name, if (nzchar(detail)) paste("--", detail), "\n")
  }
}
hex <- function(v) {
  vapply(as.double(v), function(d) paste(rev(as.character(writeBin(d, raw()))), collapse = ""),
         "")
}
check_bits <- function(name, actual, expected_hex) {
  a <- hex(actual)
  check(name, identical(a, expected_hex),
        paste0("got ", paste(a, collapse = " "), ", expected ", paste(expected_hex, collapse = " ")))
}
# The closing line, and the exit status that ctest reads.
finish <- function(what) {
  cat(sprintf("%s: %d passed, %d failed\n", what, passed, failed))
  quit(status = if (failed) 1L else 0L)
}
