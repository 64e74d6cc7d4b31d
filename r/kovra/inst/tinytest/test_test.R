# kovra_test and kovra_signs: every replicate against its own statistic on
# the materialised weights, the signs against the generator's known answer,
# p-values and ties, the bits across workers, chunks, ranges and a socket
# cluster, seeds and the user's generator, model fits, centring, bounded
# memory and refused arguments. Bits are compared with
# identical(num.eq = FALSE), never ==.

same_bits <- function(a, b) identical(unname(a), unname(b), num.eq = FALSE)
singles <- function(x, w) vapply(seq_len(ncol(w)), function(j) kovra_teststat(x, w[, j]), 0)
worker_counts <- if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 1:2 else c(1, 2, 4)

## The signs: Philox4x64-10 with key (seed, 0) and counter (r, a %/% 256, 0, 0);
## of its four words, word (a %% 256) %/% 64, bit a %% 64 is row a (set: -1).
## Random123's known answer for key 0, counter 0 is
## 16554d9eca36314c db20fe9d672d0fdc d7e772cee186176b 7e68b68aec7ba23b.
word_signs <- function(hex_word) {   # bit 0 first
  bits <- unlist(lapply(rev(strsplit(hex_word, "")[[1]]),
                        function(digit) as.integer(intToBits(strtoi(digit, 16L)))[1:4]))
  ifelse(bits == 1L, -1, 1)
}
known <- c(word_signs("16554d9eca36314c"), word_signs("db20fe9d672d0fdc"),
           word_signs("d7e772cee186176b"), word_signs("7e68b68aec7ba23b"))
expect_identical(kovra_signs(256, 1, 0)[, 1], known,
                 info = "seed 0, replicate 0: Random123's known-answer words as signs")
wide <- kovra_signs(600, 5, 2^53 - 1, first = 2^40)
expect_true(all(wide == 1 | wide == -1) && is.double(wide) && identical(dim(wide), c(600L, 5L)),
            info = "signs are +1 or -1, n by B doubles")
expect_identical(kovra_signs(300, 3, 2^53 - 1, first = 2^40 + 2), wide[1:300, 3:5],
                 info = "signs depend on (seed, replicate, row) alone: any n, any first")
expect_true(!identical(kovra_signs(64, 2, 1), kovra_signs(64, 2, 2)), info = "seeds differ")
for (shape in list(c(0, 3), c(4, 0), c(0, 0)))
  expect_identical(dim(kovra_signs(shape[1], shape[2], 7)), as.integer(shape),
                   info = sprintf("%d x %d signs: an empty matrix", shape[1], shape[2]))

## Every replicate is its own statistic on e * signs, to the bit: n around
## a generator block (256 rows), p on both sides of the tiled route's 16
## columns, signed zeros, a subnormal weight, wide exponents, a zero weight.
set.seed(20270101)
for (shape in list(c(2, 1, 7), c(3, 2, 40), c(40, 5, 70), c(257, 3, 33), c(300, 20, 9))) {
  n <- shape[1]; p <- shape[2]; B <- shape[3]
  x <- matrix(rnorm(n * p), n, p)
  e <- rnorm(n)
  if (n > 2) {
    e[1:3] <- c(-0, 5e-324, 0)
    x[n, ] <- x[n, ] * 2^300
  }
  t <- kovra_test(x, e, B = B, seed = 11 + n)
  expect_true(same_bits(t$replicates, singles(x, e * kovra_signs(n, B, 11 + n))),
              info = sprintf("%d x %d, B = %d: every Rademacher replicate", n, p, B))
  expect_true(same_bits(t$statistic, kovra_teststat(x, e)),
              info = sprintf("%d x %d: the observed statistic", n, p))
}

## Gaussian replicates: each the statistic of e times its block's column.
x <- matrix(rnorm(600), 60, 10)
e <- rnorm(60)
t <- kovra_test(x, e, B = 70, multipliers = "gaussian", seed = 5)
g <- cbind(kovra:::.kovra_gauss_multipliers(60, 5, 0), kovra:::.kovra_gauss_multipliers(60, 5, 1),
           kovra:::.kovra_gauss_multipliers(60, 5, 2))[, 1:70]
expect_true(same_bits(t$replicates, singles(x, e * g)),
            info = "Gaussian replicates: e times blocks of 32 normals, block by block")

## p-values: ties count, for each alternative; the normal approximation.
p_cases <- list(
  list("greater: ties count", 1, c(0, 1, 2, 1), "greater", 4 / 5),
  list("less: ties count", 1, c(0, 1, 2, 1), "less", 4 / 5),
  list("two-sided: |T*| >= |T|", -1, c(0, 1, -2, 0.5), "two.sided", 3 / 5),
  list("none beyond: 1 / (B + 1)", 3, c(0, 1, 2), "greater", 1 / 4),
  list("a NaN statistic", NaN, c(0, 1), "greater", NaN),
  list("a NaN replicate", 0, c(0, NaN), "less", NaN))
for (pc in p_cases)
  expect_identical(kovra:::.kovra_p_value(pc[[2]], pc[[3]], pc[[4]]), pc[[5]], info = pc[[1]])
x <- matrix(rnorm(400), 40, 10)
e <- rnorm(40)
for (alternative in c("greater", "two.sided", "less")) {
  t <- kovra_test(x, e, B = 99, seed = 3, alternative = alternative)
  expect_identical(t$p.value, kovra:::.kovra_p_value(t$statistic, t$replicates, alternative),
                   info = paste(alternative, ": the p-value of the returned replicates"))
}
normal <- c(greater = pnorm(1.5, lower.tail = FALSE), less = pnorm(1.5),
            two.sided = 2 * pnorm(-1.5))
for (alternative in names(normal))
  expect_identical(kovra:::.kovra_p_value_normal(1.5, alternative), normal[[alternative]],
                   info = paste(alternative, ": the normal approximation"))

## The htest.
t <- kovra_test(x, e, B = 19, seed = 1)
expect_identical(class(t), "htest", info = "an htest")
expect_identical(names(t), c("statistic", "parameter", "p.value", "alternative", "method",
                             "data.name", "p.value.normal", "replicates", "seed"),
                 info = "the htest's components")
expect_identical(t$parameter, c(B = 19), info = "parameter: B")
expect_identical(t$data.name, "x and e", info = "data.name")
expect_identical(t$alternative, "greater", info = "the default alternative")
expect_true(grepl("Rademacher", t$method) && length(t$replicates) == 19, info = "method")

## The same bits on any number of workers, in any chunks and ranges, and on
## a socket cluster. 300 x 400 is past the size at which the library's
## threads run; ranges split inside a Gaussian block and across chunks.
x <- matrix(rnorm(300 * 400), 300, 400)
e <- rnorm(300)
a <- kovra:::.kovra_teststat_args(x, e)
dim(a$x) <- c(a$n, a$p)
for (multipliers in c("rademacher", "gaussian")) {
  whole <- kovra_test(x, e, B = 100, seed = 9, multipliers = multipliers)$replicates
  for (workers in worker_counts)
    expect_true(same_bits(kovra_test(x, e, B = 100, seed = 9, multipliers = multipliers,
                                     workers = workers)$replicates, whole),
                info = sprintf("%s: %d workers", multipliers, workers))
  width <- if (multipliers == "gaussian") 32 else 7
  parts <- c(kovra:::.kovra_replicate_range(a, multipliers, 9, 0, 45, 1, width = width),
             kovra:::.kovra_replicate_range(a, multipliers, 9, 45, 100, 2, width = width))
  expect_true(same_bits(parts, whole),
              info = paste(multipliers, ": two ranges split inside a block, small chunks"))
}
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths()))
for (multipliers in c("rademacher", "gaussian")) {
  one <- kovra_test(x[1:80, 1:30], e[1:80], B = 77, seed = 4, multipliers = multipliers)
  spread <- kovra_test(x[1:80, 1:30], e[1:80], B = 77, seed = 4, multipliers = multipliers,
                       cl = cl)
  expect_true(same_bits(spread$replicates, one$replicates) &&
                identical(spread$p.value, one$p.value),
              info = paste(multipliers, ": a 2-node socket cluster gives the same bits"))
}
parallel::stopCluster(cl)

## Seeds: set.seed makes the test reproducible, the result's seed reruns it,
## and the user's generator is left as the seed's draw left it.
x <- matrix(rnorm(200), 40, 5)
e <- rnorm(40)
for (multipliers in c("rademacher", "gaussian")) {
  set.seed(77)
  first <- kovra_test(x, e, B = 50, multipliers = multipliers)
  after <- .Random.seed
  set.seed(77)
  invisible(runif(2))
  expect_identical(after, .Random.seed,
                   info = paste(multipliers, ": the generator advanced by the seed's two draws only"))
  set.seed(77)
  expect_identical(kovra_test(x, e, B = 50, multipliers = multipliers), first,
                   info = paste(multipliers, ": set.seed reproduces the test"))
  expect_true(first$seed >= 0 && first$seed < 2^53 && first$seed == floor(first$seed),
              info = "a drawn seed is a whole number below 2^53")
  again <- kovra_test(x, e, B = 50, multipliers = multipliers, seed = first$seed)
  expect_true(same_bits(again$replicates, first$replicates),
              info = paste(multipliers, ": the result's seed reruns it"))
  before <- .Random.seed
  kovra_test(x, e, B = 40, multipliers = multipliers, seed = 123)
  expect_identical(.Random.seed, before,
                   info = paste(multipliers, ": a given seed leaves the generator untouched"))
}
kind <- RNGkind()
RNGkind("L'Ecuyer-CMRG")
set.seed(1)
before <- .Random.seed
kovra_test(x, e, B = 40, multipliers = "gaussian", seed = 123)
expect_identical(.Random.seed, before, info = "another generator kind is restored with its state")
RNGkind(kind[1], kind[2], kind[3])
saved <- .Random.seed
rm(.Random.seed, envir = globalenv())
kovra_test(x, e, B = 40, multipliers = "gaussian", seed = 123)
expect_false(exists(".Random.seed", envir = globalenv()),
             info = "no generator state before: none after")
assign(".Random.seed", saved, envir = globalenv())

## Model fits: their response residuals (x centred, as with them it must be).
x <- sweep(x, 2, colMeans(x))
z <- rnorm(40)
y <- 0.5 * z + rnorm(40)
fit <- lm(y ~ z)
expect_true(same_bits(kovra_test(x, fit, B = 30, seed = 2)$replicates,
                      kovra_test(x, residuals(fit), B = 30, seed = 2)$replicates),
            info = "lm: its residuals")
counts <- rpois(40, exp(0.3 * z))
pois <- glm(counts ~ z, family = poisson)
expect_true(same_bits(kovra_test(x, pois, B = 30, seed = 2)$statistic,
                      kovra_teststat(x, counts - fitted(pois))),
            info = "glm: y minus the fitted mean")

## Centring: e summing to zero with uncentred x warns; center = TRUE
## subtracts each column's mean (its sum in row order from +0, over n).
uncentred <- x + 1
expect_warning(kovra_test(uncentred, residuals(fit), B = 9, seed = 1),
               "^kovra_test: e sums to zero .* columns 1, 2, 3, 4, 5 of x are not centred")
for (case in list(list("centred x", x, residuals(fit)),
                  list("e not summing to zero", uncentred, e),
                  list("center = TRUE", uncentred, residuals(fit), TRUE)))
  expect_silent(kovra_test(case[[2]], case[[3]], B = 9, seed = 1,
                           center = length(case) > 3L))
# column 1: 2^53 + 1 rounds to 2^53, so the sum in row order is 1, not 2
order_x <- cbind(c(2^53, 1, -2^53, 1), c(1, 2, 3, 6))
order_e <- c(1, -1, 2, 0.5)
expect_true(same_bits(kovra_test(order_x, order_e, B = 9, seed = 1, center = TRUE)$statistic,
                      kovra_teststat(cbind(order_x[, 1] - 0.25, order_x[, 2] - 3), order_e)),
            info = "center = TRUE: the column means in row order")

## B = 10^6 at n = 50 in bounded memory: never n x B doubles (400 MB). The
## peak (garbage up to R's collection threshold included) grows from B / 10
## to B by a few copies of the replicates themselves, not by n of them.
x <- matrix(rnorm(250), 50, 5)
e <- rnorm(50)
peak_mb <- function(B, multipliers) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, "used"] * c(56, 8))
  kovra_test(x, e, B = B, seed = 1, multipliers = multipliers)
  (sum(gc()[, "max used"] * c(56, 8)) - base) / 2^20
}
for (case in list(list("rademacher", 1e6), list("gaussian", 2.5e5))) {
  B <- case[[2]]
  growth <- peak_mb(B, case[[1]]) - peak_mb(B / 10, case[[1]])
  expect_true(growth < 6 * 8 * 0.9 * B / 2^20 + 8,
              info = sprintf("%s, B = %g: the peak grows by %.0f MB from B / 10", case[[1]], B,
                             growth))
}

## progress: nothing drawn for a short call; the bar once the work has run
## its delay (here none).
x <- matrix(rnorm(250), 50, 5)
e <- rnorm(50)
expect_identical(capture.output(t <- kovra_test(x, e, B = 99, seed = 1, progress = TRUE)),
                 character(0), info = "a short call draws no bar")
expect_true(same_bits(t$replicates, kovra_test(x, e, B = 99, seed = 1)$replicates),
            info = "progress changes no bit")
shown <- capture.output({
  bar <- kovra:::.kovra_progress(TRUE, 10, after = 0)
  bar$advance(4)
  bar$advance(6)
  bar$close()
})
expect_true(any(grepl("100%", shown, fixed = TRUE)), info = "after its delay: a bar to 100%")

## Refused arguments, each with its message.
x <- matrix(rnorm(20), 10, 2)
e <- rnorm(10)
bad <- list(
  list(quote(kovra_test(x, e, B = 0)), "^kovra_test: B must be one whole number from 1 to 2147483647; got 0$"),
  list(quote(kovra_test(x, e, B = 2.5)), "B must be .*; got 2.5$"),
  list(quote(kovra_test(x, e, B = NA)), "B must be .*; got NA \\(a missing value\\)$"),
  list(quote(kovra_test(x, e, seed = -1)), "^kovra_test: seed must be one whole number from 0 to 2\\^53 - 1 \\(9007199254740991\\); got -1$"),
  list(quote(kovra_test(x, e, seed = 2^53)), "seed must be .*; got 9007199254740992$"),
  list(quote(kovra_test(x, e, seed = "1")), "seed must be .*; got character of length 1$"),
  list(quote(kovra_test(x, e, multipliers = "normal")), '^kovra_test: multipliers must be one of "rademacher", "gaussian"; got "normal"$'),
  list(quote(kovra_test(x, e, alternative = "two-sided")), '^kovra_test: alternative must be one of "greater", "two.sided", "less"; got "two-sided"$'),
  list(quote(kovra_test(x, e, workers = 0)), "^kovra_test: workers must be one whole number"),
  list(quote(kovra_test(x, e, progress = NA)), "^kovra_test: progress must be TRUE or FALSE; got NA$"),
  list(quote(kovra_test(x, e, center = "yes")), "^kovra_test: center must be TRUE or FALSE"),
  list(quote(kovra_test(x, e, cl = 2)), "^kovra_test: cl must be NULL or a cluster"),
  list(quote(kovra_test(x, e[-1])), "^kovra_test: length\\(e\\) is 9 but x has 10 rows"),
  list(quote(kovra_test(x, cbind(e, e))), "^kovra_test: e must be a numeric vector, or an lm or glm fit; got an array of dimensions 10 x 2$"),
  list(quote(kovra_test(x, list(1))), "^kovra_test: e must be a numeric vector, or an lm or glm fit; got list$"),
  list(quote(kovra_test(c("a", "b"), c(1, 1))), "^kovra_test: x must be a numeric matrix or vector"),
  list(quote(kovra_signs(-1, 2, 1)), "^kovra_signs: n must be one whole number from 0 to 2147483647; got -1$"),
  list(quote(kovra_signs(2, 2^31, 1)), "^kovra_signs: B must be .*; got 2147483648$"),
  list(quote(kovra_signs(2, 2, 1, first = 2^53 - 1)), "^kovra_signs: first must be one whole number from 0 to 2\\^53 - B \\(9007199254740990\\)"),
  list(quote(kovra_signs(2, 2, 0.5)), "^kovra_signs: seed must be"))
for (b in bad) {
  msg <- tryCatch({ eval(b[[1]]); "<no error>" }, error = conditionMessage)
  expect_true(grepl(b[[2]], msg, perl = TRUE), info = paste0(deparse(b[[1]]), ": ", msg))
}
