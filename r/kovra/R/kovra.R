# The package's two functions: the checks of checks.R, then the module's
# routine of the same name, registered by src/init.c. .C works on copies, so
# no R value is ever changed.

kovra_teststat <- function(x, e) {
  a <- .kovra_teststat_args(x, e)
  .C("teststat_", x = a$x, n = a$n, p = a$p, e = a$e, stat = double(1L),
     NAOK = TRUE, PACKAGE = "kovra")$stat
}

kovra_generx <- function(z, w, base) {
  a <- .kovra_generx_args(z, w, base)
  .C("generx_", z = a$z, w = a$w, base = a$base, m = a$m, q = a$q, out = double(a$m),
     NAOK = TRUE, PACKAGE = "kovra")$out
}
