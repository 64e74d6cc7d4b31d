# The shared sweep through the installed R package: print_sweep gives each
# call's inputs as R calls; this runs them through kovra_teststat and
# kovra_generx and writes every output's bits, one hex value a line, for
# print_sweep --check to digest against the committed value.
#   Rscript test_sweep.R <print_sweep> <outputs file>

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: test_sweep.R <print_sweep> <outputs file>")
library(kovra)

from_hex <- function(h) {
  vapply(h, function(s) {
    readBin(rev(as.raw(strtoi(substring(s, seq(1, 15, 2), seq(2, 16, 2)), 16L))), "double")
  }, 0, USE.NAMES = FALSE)
}
to_hex <- function(v) {
  vapply(v, function(d) paste(rev(as.character(writeBin(d, raw(), endian = "little"))),
                              collapse = ""), "", USE.NAMES = FALSE)
}

outputs <- character(0)
sweep_teststat <- function(n, p, x, e) {
  outputs <<- c(outputs, to_hex(kovra_teststat(matrix(from_hex(x), n, p), from_hex(e))))
}
sweep_generx <- function(m, q, z, w, base) {
  outputs <<- c(outputs, to_hex(kovra_generx(from_hex(z), from_hex(w), from_hex(base))))
}
calls <- parse(text = system2(args[1L], stdout = TRUE))
if (length(calls) == 0L) stop("print_sweep printed no calls")
for (call in calls) eval(call)
writeLines(outputs, args[2L])
