# The installed R package against the standalone module, bit for bit, in one
# R session: the package through library(kovra), the module through dyn.load
# and .C on its own exported symbols.
#   Rscript test_package_vs_module.R <module> <print_exact_cases>
# print_exact_cases prints the shared exact cases as R calls. R_LIBS names the
# library the package is installed in.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: test_package_vs_module.R <module> <print_exact_cases>")
library(kovra)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "checks.R"))
module <- dyn.load(normalizePath(args[1L]))
module_teststat <- getNativeSymbolInfo("teststat_", module)
module_generx <- getNativeSymbolInfo("generx_", module)

from_hex <- function(h) {
  vapply(h, function(s) {
    readBin(rev(as.raw(strtoi(substring(s, seq(1, 15, 2), seq(2, 16, 2)), 16L))), "double")
  }, 0, USE.NAMES = FALSE)
}

# Each routine three ways: the package's registered routine called with the
# case's raw counts (negative ones included), the module's, and, where R can
# express the case (counts of zero or more), the package's function.
teststat_case <- function(name, n, p, x, e, expected) {
  x <- from_hex(x)
  e <- from_hex(e)
  via_package <- .C("teststat_", x, n, p, e, stat = double(1L), NAOK = TRUE,
                    PACKAGE = "kovra")$stat
  via_module <- .C(module_teststat, x, n, p, e, stat = double(1L), NAOK = TRUE)$stat
  check_bits(paste(name, "(package routine)"), via_package, expected)
  check_bits(paste(name, "(module)"), via_module, expected)
  if (n >= 0L && p >= 0L) {
    xm <- matrix(if (n >= 2L) x else double(n * p), n, p)
    ev <- if (n >= 2L) e else double(n)
    check_bits(paste(name, "(kovra_teststat)"), kovra_teststat(xm, ev), expected)
  }
}
generx_case <- function(name, m, q, z, w, base, expected) {
  z <- from_hex(z)
  w <- from_hex(w)
  base <- from_hex(base)
  via_package <- .C("generx_", z, w, base, m, q, out = double(max(m, 0L)), NAOK = TRUE,
                    PACKAGE = "kovra")$out
  via_module <- .C(module_generx, z, w, base, m, q, out = double(max(m, 0L)), NAOK = TRUE)$out
  check_bits(paste(name, "(package routine)"), via_package, expected)
  check_bits(paste(name, "(module)"), via_module, expected)
  if (q >= 0L) check_bits(paste(name, "(kovra_generx)"), kovra_generx(z, w, base), expected)
}
cases <- parse(text = system2(args[2L], stdout = TRUE))
check("the case file holds cases", length(cases) > 0L)
for (case in cases) eval(case)

# A random sweep: shapes past every vector block and tail of every path (the
# package and the module each run the path this CPU picks), values of both
# signs, mostly of one scale so that the sums round at every step (values of
# widely different scales hide a fused multiply-add: the largest product
# decides each sum), now and then one far larger or smaller, a signed zero, a
# subnormal or an infinity. No NaN among the inputs: R's NaN has the sign bit clear, the
# processor's default NaN (from Inf - Inf) has it set, and where two NaNs meet
# which one comes out follows the operand order the compiler picked; the
# package is compiled with R's flags, the module with its own.
set.seed(9)
values <- function(count) {
  v <- rnorm(count)
  scaled <- runif(count) < 0.1
  v[scaled] <- v[scaled] * 2^sample(c(-40:-10, 10:40), sum(scaled), replace = TRUE)
  special <- runif(count) < 0.03
  v[special] <- sample(c(0, -0, 2^-1060, -Inf, Inf), sum(special), replace = TRUE)
  v
}
for (i in seq_len(300)) {
  n <- sample(0:80, 1L)
  p <- sample(if (i %% 2L) 0:8 else 0:70, 1L)  # half of them narrow: many pairs per column
  x <- matrix(values(n * p), n, p)
  e <- values(n)
  ours <- kovra_teststat(x, e)
  theirs <- .C(module_teststat, x, n, p, e, stat = double(1L), NAOK = TRUE)$stat
  check(sprintf("sweep teststat %d x %d", n, p), identical(hex(ours), hex(theirs)),
        paste(hex(ours), "!=", hex(theirs)))
}
for (i in seq_len(300)) {
  m <- sample(0:200, 1L)
  q <- sample(if (i %% 2L) 0:4 else 0:40, 1L)
  z <- values(if (q > 0L) m + q - 1L else 0L)
  w <- values(q)
  base <- values(m)
  ours <- kovra_generx(z, w, base)
  theirs <- .C(module_generx, z, w, base, m, q, out = double(m), NAOK = TRUE)$out
  check(sprintf("sweep generx m = %d, q = %d", m, q), identical(hex(ours), hex(theirs)),
        "outputs differ")
}

finish("R package against the module")
