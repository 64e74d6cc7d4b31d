# The package's functions: worked results to the bit, agreement with plain R,
# and every refused argument with its message. Results are compared as bits
# (the bytes of writeBin), never with ==, which calls -0 and +0 equal and NaN
# unequal to itself. tinytest runs this file with the package attached.

hex <- function(v) {
  vapply(as.double(v), function(d) paste(rev(as.character(writeBin(d, raw()))), collapse = ""),
         "")
}
expect_bits <- function(actual, expected_hex, info) {
  expect_identical(hex(actual), tolower(expected_hex), info = info)
}
expect_same <- function(actual, expected, info) {
  expect_identical(hex(actual), hex(expected), info = info)
  expect_true(is.double(actual) && is.null(attributes(actual)), info = info)
}

# Reference loops in the routines' own order. R's arithmetic on doubles is
# plain binary64 with every product rounded (sum() is not: it accumulates in
# long double, so it appears only in the to-rounding comparisons).
teststat_in_order <- function(x, e) {
  x <- as.matrix(x)
  n <- nrow(x)
  if (n < 2) return(NaN)
  num <- 0
  den <- 0
  for (a in seq_len(n - 1)) for (b in (a + 1):n) {
    g <- 0
    for (k in seq_len(ncol(x))) g <- g + x[a, k] * x[b, k]
    num <- num + (g * e[a]) * e[b]
    den <- den + ((((g * g) * e[a]) * e[b]) * e[a]) * e[b]
  }
  num / sqrt(den)
}
generx_in_order <- function(z, w, base) {
  out <- as.double(base)
  for (i in seq_along(base)) {
    s <- out[i]
    for (j in seq_along(w)) s <- s + w[j] * z[i + j - 1]
    out[i] <- s
  }
  out
}
close_to <- function(a, b) all(abs(a - b) <= 1e-12 * pmax(1, abs(b)))

default_nan <- "fff8000000000000"

## Worked examples with exact bits.
teststat_cases <- list(
  list("pair terms 2, 3, 6: 11/7", c(1, 2, 3), c(1, 1, 1), "3ff9249249249249"),
  list("pair terms -2, 3, -6: -5/7", c(1, 2, 3), c(1, -1, 1), "bfe6db6db6db6db7"),
  list("left-to-right denominator: 1 - 2^-53, not 1", c(0.1, 0.1), c(0.1, 0.7),
       "3fefffffffffffff"),
  list("one pair: exactly -1", c(2, 3), c(1, -1), "bff0000000000000"),
  list("row with e = 0 adds nothing", matrix(1:6, 3, 2), c(2, 0, -1), "bff0000000000000"),
  # (2^60 + 1) - 2^60 loses the 1 in column order; other orders give 0 or 2
  list("inner product in column order: 3/sqrt(3)",
       rbind(c(1, 1, 1, 1), c(2^60, 1, -2^60, 1), c(0, 1, 0, 0)), c(1, 1, 1),
       "3ffbb67ae8584cab"),
  list("one row: NaN", 5, 1, default_nan),
  list("no rows: NaN", matrix(0, 0, 3), numeric(0), default_nan),
  list("no columns: NaN", matrix(0, 3, 0), c(1, 1, 1), default_nan)
)
for (tc in teststat_cases) expect_bits(kovra_teststat(tc[[2]], tc[[3]]), tc[[4]], tc[[1]])

generx_cases <- list(
  list("worked window", c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30), c(11, 21.75, 32.5)),
  list("window of one", c(1, 2, 3), 2, c(10, 20, 30), c(12, 24, 36)),
  list("empty window copies base, z unread", numeric(0), numeric(0), c(10, 20, 30),
       c(10, 20, 30)),
  # the rounded product cancels the base to +0; a fused multiply-add leaves 2^-104
  list("product rounded before add", 1 + 2^-52, 1 + 2^-52, -(1 + 2^-51), 0),
  # 1 + 2^53 rounds to 2^53 in window order, so the 1 is lost
  list("terms added in window order", c(2^53, -2^53), c(1, 1), 1, 0),
  list("empty base: empty result", 7, c(1, 2), numeric(0), numeric(0))
)
for (gc in generx_cases) expect_same(kovra_generx(gc[[2]], gc[[3]], gc[[4]]), gc[[5]], gc[[1]])

## NaN and Inf are numbers: they propagate.
expect_true(is.nan(kovra_teststat(c(1, NaN, 3), c(1, 1, 1))), info = "NaN in x gives NaN")
expect_true(is.nan(kovra_teststat(c(1, 2, 3), c(1, Inf, 1))), info = "Inf in e gives NaN")
# z_2 = Inf reaches out_1 and out_2; base_2 = NaN only out_2
out <- kovra_generx(c(1, Inf, 3, 4), c(0.5, 0.25), c(10, NaN, 30))
expect_same(out[c(1, 3)], c(Inf, 32.5), "Inf and NaN in generx")
expect_true(is.nan(out[2]), info = "NaN in base gives NaN")

## Range: the sums leave the doubles long before the inputs do; a power of
## two rescales without changing a bit.
x <- c(1e78, 2e78, 3e78)
expect_bits(kovra_teststat(x, c(1, 1, 1)), "0000000000000000",
            "inner products of 1e156: the denominator overflows, the result is 0")
expect_same(kovra_teststat(x * 2^-256, c(1, 1, 1)), teststat_in_order(x * 2^-256, c(1, 1, 1)),
            "the same rows rescaled by 2^-256")
expect_true(is.nan(kovra_teststat(c(1, 2, 3), c(1e160, 1e160, 1e160))),
            info = "weights of 1e160: numerator and denominator overflow, NaN")
small <- kovra_teststat(c(1, 2, 3) * 1e-80, c(1, 1, 1))
expect_true(small != 11 / 7 && abs(small - 11 / 7) < 1e-3,
            info = "rows of 1e-80: subnormal squares, a few digits lost")
expect_same(kovra_teststat(c(1, 2, 3) * 2^-266, c(1, 1, 1)), 11 / 7,
            "rows of 2^-266 (about 1e-80) scaled back exactly: 11/7")

## Agreement with plain R: the formulas to rounding, the ordered loops to the bit.
set.seed(20261220)
for (shape in list(c(2, 1), c(3, 2), c(7, 5), c(8, 3), c(9, 4), c(17, 1), c(33, 7))) {
  name <- sprintf("teststat %d x %d against R", shape[1], shape[2])
  x <- matrix(rnorm(shape[1] * shape[2]), shape[1], shape[2])
  e <- rnorm(shape[1])
  g <- tcrossprod(x)
  upper <- which(upper.tri(g), arr.ind = TRUE)
  terms <- g[upper] * e[upper[, 1]] * e[upper[, 2]]
  stat <- kovra_teststat(x, e)
  expect_true(close_to(stat, sum(terms) / sqrt(sum(terms^2))), info = paste(name, "(formula)"))
  expect_same(stat, teststat_in_order(x, e), paste(name, "(ordered loop, bits)"))
}
for (window in list(c(1, 1), c(3, 2), c(7, 5), c(8, 8), c(17, 3), c(33, 9), c(64, 1))) {
  m <- window[1]
  q <- window[2]
  name <- sprintf("generx m = %d, q = %d against R", m, q)
  z <- rnorm(m + q - 1)
  w <- rnorm(q)
  base <- rnorm(m)
  out <- kovra_generx(z, w, base)
  plain <- base + vapply(seq_len(m), function(i) sum(w * z[i:(i + q - 1)]), 0)
  expect_true(close_to(out, plain), info = paste(name, "(formula)"))
  expect_same(out, generx_in_order(z, w, base), paste(name, "(ordered loop, bits)"))
}

## Conversions: integer storage, a vector as one column, attributes.
xi <- matrix(-5:6, 4, 3)
expect_same(kovra_teststat(xi, c(1L, -2L, 3L, 1L)), kovra_teststat(xi + 0, c(1, -2, 3, 1)),
            "integer matrix as double")
expect_same(kovra_teststat(c(0.3, -1, 2), c(1, 2, 3)),
            kovra_teststat(matrix(c(0.3, -1, 2), 3, 1), c(1, 2, 3)), "vector as one column")
expect_same(kovra_generx(1:4, c(0.5, 0.25), c(a = 10, b = 20, c = 30)), c(11, 21.75, 32.5),
            "named base: plain numeric result")
expect_same(kovra_generx(1:4, 2:1, 10:12), kovra_generx(c(1, 2, 3, 4), c(2, 1), c(10, 11, 12)),
            "integer vectors in generx")

## .C works on copies: no R value is modified.
base <- c(10, 20, 30)
alias <- base
out <- kovra_generx(c(1, 2, 3, 4), c(0.5, 0.25), base)
expect_bits(base, hex(c(10, 20, 30)), "base unchanged after generx")
expect_bits(alias, hex(c(10, 20, 30)), "a second name for base unchanged")
x <- matrix(c(1, 2, 3, 4, 5, 6), 3)
e <- c(1, -1, 2)
kovra_teststat(x, e)
expect_bits(x, hex(c(1, 2, 3, 4, 5, 6)), "x unchanged after teststat")
expect_bits(e, hex(c(1, -1, 2)), "e unchanged after teststat")

## Every bad input stops before the call, with a message naming the argument.
big <- 1:2^31                    # an ALTREP sequence: no memory behind it
big_m <- 1:(2^31 - 1)
bad <- list(
  list("x character", quote(kovra_teststat(c("1", "2"), c(1, 1))),
       "^kovra_teststat: x must be a numeric matrix or vector; got character$"),
  list("x character matrix", quote(kovra_teststat(matrix(c("1", "2"), 2, 1), c(1, 1))),
       "^kovra_teststat: x must be a numeric matrix or vector; got a character matrix$"),
  list("x complex matrix", quote(kovra_teststat(matrix(1i, 2, 2), c(1, 1))),
       "; got a complex matrix$"),
  list("x character array", quote(kovra_teststat(array("a", c(2, 2, 2)), c(1, 1))),
       "; got a character array$"),
  list("x logical", quote(kovra_teststat(c(TRUE, FALSE), c(1, 1))),
       paste0("^kovra_teststat: x must be a numeric matrix or vector; got logical ",
              "\\(TRUE/FALSE is refused: use as.numeric\\(x\\) if 0 and 1 are meant\\)$")),
  list("x logical matrix", quote(kovra_teststat(matrix(TRUE, 2, 2), c(1, 1))),
       "; got a logical matrix \\(TRUE/FALSE is refused"),
  list("x complex", quote(kovra_teststat(c(1i, 2), c(1, 1))), "x must be .*; got complex$"),
  list("x data frame", quote(kovra_teststat(data.frame(a = 1:2), c(1, 1))),
       "x must be .*; got data.frame$"),
  list("x 3-d array", quote(kovra_teststat(array(0, c(2, 2, 2)), c(1, 1))),
       "^kovra_teststat: x must be a numeric matrix or vector; got an array of dimensions 2 x 2 x 2$"),
  list("x with NA", quote(kovra_teststat(c(1, NA, 3), c(1, 1, 1))),
       "^kovra_teststat: x has missing values \\(NA\\) at 2: NA means unknown, not a number"),
  list("x with integer NA", quote(kovra_teststat(c(1L, NA), c(1, 1))),
       "^kovra_teststat: x has missing values \\(NA\\) at 2:"),
  list("e character", quote(kovra_teststat(c(1, 2), c("a", "b"))),
       "^kovra_teststat: e must be a numeric vector or matrix; got character$"),
  list("e logical", quote(kovra_teststat(c(1, 2, 3), c(TRUE, FALSE, TRUE))),
       "^kovra_teststat: e must be a numeric vector or matrix; got logical \\(TRUE/FALSE is refused: use as.numeric\\(e\\)"),
  list("e 3-d array", quote(kovra_teststat(c(1, 2), array(1, c(2, 2, 2)))),
       "^kovra_teststat: e must be a numeric vector or matrix; got an array of dimensions 2 x 2 x 2$"),
  list("e matrix with too few rows", quote(kovra_teststat(c(1, 2, 3), matrix(1, 2, 4))),
       "^kovra_teststat: nrow\\(e\\) is 2 but x has 3 rows: e must hold one value per row of x$"),
  list("e character matrix", quote(kovra_teststat(c(1, 2), matrix("a", 2, 2))),
       "^kovra_teststat: e must be a numeric vector or matrix; got a character matrix$"),
  list("e logical matrix", quote(kovra_teststat(c(1, 2), matrix(TRUE, 2, 2))),
       "^kovra_teststat: e must be a numeric vector or matrix; got a logical matrix \\(TRUE/FALSE is refused"),
  list("e matrix with NA", quote(kovra_teststat(c(1, 2), matrix(c(1, 1, 1, NA), 2, 2))),
       "^kovra_teststat: e has missing values \\(NA\\) at row 2, column 2: NA means"),
  list("x matrix with NA", quote(kovra_teststat(matrix(c(1, NA, 3, NA, 5, 6), 3, 2), c(1, 1, 1))),
       "^kovra_teststat: x has missing values \\(NA\\) at row 2, column 1; row 1, column 2: "),
  # (every edge of workers, as Python has them: test_faults.R)
  list("workers 0", quote(kovra_teststat(c(1, 2), matrix(1, 2, 2), workers = 0)),
       "^kovra_teststat: workers must be one whole number from 1 to 2147483647; got 0$"),
  list("workers fractional", quote(kovra_teststat(c(1, 2), c(1, 1), workers = 1.5)),
       "^kovra_teststat: workers must be one whole number from 1 to 2147483647; got 1.5$"),
  list("workers NA", quote(kovra_teststat(c(1, 2), matrix(1, 2, 2), workers = NA)),
       "^kovra_teststat: workers must be one whole number from 1 to 2147483647; got NA \\(a missing value\\)$"),
  list("workers two values", quote(kovra_teststat(c(1, 2), matrix(1, 2, 2), workers = 1:2)),
       "^kovra_teststat: workers must be one whole number from 1 to 2147483647; got integer of length 2$"),
  list("e with NA", quote(kovra_teststat(c(1, 2), c(NA, 1))),
       "^kovra_teststat: e has missing values \\(NA\\) at 1:"),
  list("e too short", quote(kovra_teststat(c(1, 2, 3), c(1, 1))),
       "^kovra_teststat: length\\(e\\) is 2 but x has 3 rows: e must hold one value per row of x$"),
  list("e too long for a matrix", quote(kovra_teststat(matrix(1, 2, 3), c(1, 1, 1))),
       "^kovra_teststat: length\\(e\\) is 3 but x has 2 rows"),
  list("rows beyond 32 bits", quote(kovra_teststat(big, big)),
       "^kovra_teststat: x has 2147483648 rows; counts are 32-bit, at most 2147483647$"),
  list("z character", quote(kovra_generx("1", 1, 1)),
       "^kovra_generx: z must be a numeric vector; got character$"),
  list("w list", quote(kovra_generx(1, list(1), 1)),
       "^kovra_generx: w must be a numeric vector; got list$"),
  list("w logical", quote(kovra_generx(c(1, 2), c(TRUE, TRUE), 1)),
       "^kovra_generx: w must be a numeric vector; got logical \\(TRUE/FALSE is refused: use as.numeric\\(w\\)"),
  list("base factor", quote(kovra_generx(1, 1, factor(1))),
       "^kovra_generx: base must be a numeric vector; got factor$"),
  list("z matrix", quote(kovra_generx(matrix(1:4, 2), c(0.5, 0.25), c(10, 20, 30))),
       "^kovra_generx: z must be a numeric vector; got an array of dimensions 2 x 2$"),
  list("z character matrix", quote(kovra_generx(matrix("a", 2, 2), c(0.5, 0.25), c(10, 20, 30))),
       "^kovra_generx: z must be a numeric vector; got a character matrix$"),
  list("z with NA", quote(kovra_generx(c(1, 2, NA, 4), c(0.5, 0.25), c(10, 20, 30))),
       "^kovra_generx: z has missing values \\(NA\\) at 3:"),
  list("w with NA", quote(kovra_generx(c(1, 2, 3, 4), c(0.5, NA), c(10, 20, 30))),
       "^kovra_generx: w has missing values \\(NA\\) at 2:"),
  list("base with NA", quote(kovra_generx(c(1, 2, 3, 4), c(0.5, 0.25), c(NA, 20, 30))),
       "^kovra_generx: base has missing values \\(NA\\) at 1:"),
  list("z too short", quote(kovra_generx(c(1, 2, 3), c(0.5, 0.25), c(10, 20, 30))),
       "^kovra_generx: length\\(z\\) is 3; it must be length\\(base\\) \\+ length\\(w\\) - 1 = 3 \\+ 2 - 1 = 4$"),
  list("z too long", quote(kovra_generx(1:5, c(0.5, 0.25), c(10, 20, 30))),
       "^kovra_generx: length\\(z\\) is 5; .* = 4$"),
  list("z for an empty base", quote(kovra_generx(1:2, c(0.5, 0.25), numeric(0))),
       "^kovra_generx: length\\(z\\) is 2; .* = 0 \\+ 2 - 1 = 1$"),
  list("w beyond 32 bits", quote(kovra_generx(big, big, 1)),
       "^kovra_generx: w has 2147483648 elements; counts are 32-bit, at most 2147483647$"),
  list("base beyond 32 bits", quote(kovra_generx(numeric(0), numeric(0), big)),
       "^kovra_generx: base has 2147483648 elements; counts are 32-bit"),
  list("z beyond what .C passes", quote(kovra_generx(big, c(1, 1), big_m)),
       "^kovra_generx: z has 2147483648 elements; \\.C passes at most 2147483647 per argument$")
)
for (b in bad) {
  msg <- tryCatch({ eval(b[[2]]); "<no error>" }, error = conditionMessage)
  expect_true(grepl(b[[3]], msg, perl = TRUE), info = paste0(b[[1]], ": ", msg))
}

## Many weight vectors: an n-by-B e gives B statistics, each with the bits of
## its own one-vector call, for every number of workers and every chunking.
## (R CMD check --as-cran allows two processes at once.)
worker_counts <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 1:2 else 1:4
singles <- function(x, e) vapply(seq_len(ncol(e)), function(j) kovra_teststat(x, e[, j]), 0)
set.seed(20261221)
# (n, p, B): no rows, one row, one pair, no columns, tails around the
# kernel's 8 lanes and 32-replicate tiles, more workers than columns
for (shape in list(c(0, 3, 4), c(1, 2, 3), c(2, 1, 1), c(3, 0, 5), c(7, 3, 33),
                   c(40, 5, 70), c(129, 9, 31), c(64, 1, 2))) {
  n <- shape[1]
  x <- matrix(rnorm(n * shape[2]), n, shape[2])
  e <- matrix(rnorm(n * shape[3]), n, shape[3])
  if (n > 2) {
    e[1, 1] <- -0        # signed zero, a subnormal weight, wide exponents
    e[2, 1] <- 5e-324
    x[3, ] <- x[3, ] * 2^300
  }
  expected <- singles(x, e)
  for (workers in worker_counts) {
    stat <- kovra_teststat(x, e, workers = workers)
    expect_true(identical(stat, expected, num.eq = FALSE),
                info = sprintf("batch %d x %d x %d, %d workers: bits of the single calls",
                               shape[1], shape[2], shape[3], workers))
  }
}
# The tiled route (teststat_work_) against the module's teststat_ itself,
# called by .C: a vector e past the switch to it, on one thread and on
# several, and matrices e of one part and of several, p around the kernel's
# 256-column k block; a huge value, a small one and the huge one negated in
# one column, so that a reassociated or fused inner product shows.
module_teststat <- function(x, e)
  .C("teststat_", x = x, n = nrow(x), p = ncol(x), e = as.double(e), stat = double(1L),
     NAOK = TRUE, PACKAGE = "kovra")$stat
for (shape in list(c(300, 60, 0), c(700, 100, 0), c(131, 257, 0), c(700, 100, 40),
                   c(150, 300, 70), c(97, 255, 33))) {
  n <- shape[1]; p <- shape[2]; b <- shape[3]
  x <- matrix(rnorm(n * p), n, p)
  x[1:3, 1] <- c(2^60, 1, -2^60)
  if (b == 0) {
    expect_true(n * (n - 1) / 2 * p >= kovra:::.kovra_work_terms,
                info = sprintf("%d x %d: past the switch to the tiled route", n, p))
    e <- rnorm(n)
    expected <- module_teststat(x, e)
  } else {
    e <- matrix(rnorm(n * b), n, b)
    expected <- vapply(seq_len(b), function(j) module_teststat(x, e[, j]), 0)
  }
  for (workers in unique(c(1L, max(worker_counts)))) {
    expect_true(identical(kovra_teststat(x, e, workers = workers), expected, num.eq = FALSE),
                info = sprintf("tiled route, %d x %d x %d, %d workers: the module's bits",
                               n, p, b, workers))
  }
}
expect_true(kovra:::.kovra_threads(4, 700 * 699 / 2 * 100) > 1 || parallel::detectCores() < 2,
            info = "700 x 100: the library's threads run")
expect_identical(kovra:::.kovra_threads(4, kovra:::.kovra_thread_terms - 1), 1L,
                 info = "a call too small to share: one thread")

# a budget of 40 columns' weights: calls of 40, 40 and 20 columns
x <- matrix(rnorm(200), 50, 4)
e <- matrix(rnorm(5000), 50, 100)
a <- kovra:::.kovra_teststat_args(x, e, batch = TRUE)
for (workers in c(1, 2))
  expect_true(identical(kovra:::.kovra_batch_stats(a, workers, chunk_bytes = 8 * 50 * 40,
                                                   chunk_min = 8),
                        singles(x, e), num.eq = FALSE),
              info = sprintf("chunks of 40 columns, %d workers", workers))
expect_identical(vapply(c(1, 8, 9, 63, 64, 1000, 1024, 2048), kovra:::.kovra_lde, 0),
                 c(8, 8, 16, 72, 72, 1000, 1032, 2056),
                 info = "lde: whole cache lines, never a multiple of 512 bytes")
expect_bits(kovra_teststat(c(1, 2, 3), cbind(c(1, 1, 1), c(1, -1, 1), c(2L, 0L, -1L))),
            c("3ff9249249249249", "bfe6db6db6db6db7", hex(kovra_teststat(1:3, c(2, 0, -1)))),
            "worked weights as the columns of e, integer columns included")
x <- matrix(rnorm(12), 6, 2)
e <- matrix(rnorm(24), 6, 4)
e[2, 2] <- NaN
e[3, 3] <- Inf
expect_identical(is.nan(kovra_teststat(x, e)), is.nan(singles(x, e)),
                 info = "NaN and Inf in e: NaN where the single call gives one")
expect_identical(kovra_teststat(x, e[, 0, drop = FALSE]), double(0), info = "B = 0")
e0 <- e
kovra_teststat(x, e, workers = 2)
expect_identical(e, e0, info = "e unchanged after a batch call")
