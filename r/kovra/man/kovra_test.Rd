\name{kovra_test}
\alias{kovra_test}
\title{Multiplier bootstrap test of the pairwise statistic}
\description{
  Tests whether the weights \code{e}, typically the residuals of a null
  model, are related to the rows of \code{x}: the observed
  \code{\link{kovra_teststat}(x, e)} is ranked among \code{B} replicates
  in which each \eqn{e_a} is multiplied by an independent random sign
  (Rademacher multipliers, the wild bootstrap) or standard normal
  (Gaussian multipliers). Returns an \code{htest} with the bootstrap
  p-value, its normal approximation and the replicates, reproducible from
  the seed it reports.
}
\usage{
kovra_test(x, e, B = 999L, multipliers = c("rademacher", "gaussian"), seed = NULL,
           alternative = c("greater", "two.sided", "less"), workers = 1L,
           progress = FALSE, cl = NULL, center = FALSE)
}
\arguments{
  \item{x}{a numeric matrix of \eqn{n} rows (observations) and \eqn{p}
    columns, or a numeric vector taken as one column. Its columns must be
    centred when \code{e} sums to zero; see \sQuote{What x must satisfy}.}
  \item{e}{a numeric vector of \eqn{n} values, or an \code{lm} or
    \code{glm} fit of the null model, whose response residuals
    (\eqn{y} minus the fitted mean, \code{residuals(fit, type = "response")})
    are taken.}
  \item{B}{the number of bootstrap replicates, one whole number from 1 to
    \eqn{2^{31} - 1}{2^31 - 1}.}
  \item{multipliers}{\code{"rademacher"} (signs \eqn{\pm 1}{+-1}, each with
    probability 1/2) or \code{"gaussian"} (standard normals).}
  \item{seed}{a whole number from 0 to \eqn{2^{53} - 1}{2^53 - 1} that
    determines every multiplier; \code{NULL} draws one from R's random
    number generator, so that \code{set.seed()} makes the test
    reproducible.}
  \item{alternative}{\code{"greater"} (the default: large values), \code{"less"}
    or \code{"two.sided"}; unique abbreviations are taken.}
  \item{workers}{the number of processors each library call may use (the
    library's threads, created and joined within the call). One whole number
    from 1 to \eqn{2^{31} - 1}{2^31 - 1}, capped at the number of processors;
    a call too small to share runs on one thread. It changes the time, never
    a bit.}
  \item{progress}{\code{TRUE} to show a text progress bar once the
    replicates have taken a second.}
  \item{cl}{\code{NULL}, or a cluster from the \pkg{parallel} package
    (\code{makePSOCKcluster}, \code{makeForkCluster}, \ldots) whose nodes
    have this package installed: each node computes a range of the
    replicates from the seed alone, with \code{workers} threads.}
  \item{center}{\code{TRUE} to subtract each column's mean from \code{x}
    first (the mean: the column's sum in row order from 0, divided by
    \eqn{n}; the statistic is then computed exactly on the centred
    columns).}
}
\details{
  \subsection{Hypothesis and null distribution}{
    The statistic is
    \deqn{T = \frac{\sum_{a<b} e_a e_b \langle x_a, x_b\rangle}{\sqrt{\sum_{a<b} e_a^2 e_b^2 \langle x_a, x_b\rangle^2}}}{T = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} e_a^2 e_b^2 <x_a, x_b>^2)}
    (\code{\link{kovra_teststat}}). Under the null hypothesis the residuals
    carry nothing of \code{x}: multiplying each by an independent sign or
    normal leaves the distribution of \eqn{T} unchanged, and when no pair of
    rows dominates the sums \eqn{T} is about \eqn{N(0, 1)}. Under the
    alternative the residuals carry \code{x}'s signal, the rows are aligned
    through \code{e} and \eqn{\|\sum_a e_a x_a\|^2}{||sum_a e_a x_a||^2}
    grows, so large values of \eqn{T} speak against the null:
    \code{alternative = "greater"}.

    The p-value is \eqn{(1 + \#\{j : T^*_j \ge T\}) / (B + 1)}{(1 + #{j : T*_j >= T}) / (B + 1)}
    for \code{"greater"} (\eqn{\le}{<=} for \code{"less"},
    \eqn{|T^*_j| \ge |T|}{|T*_j| >= |T|} for \code{"two.sided"}): ties
    count, so the test is never liberal by the discreteness of the
    replicates. It is \code{NaN} where \eqn{T} or a replicate is. The
    normal approximation \code{p.value.normal} is the same tail of
    \eqn{N(0, 1)}.
  }
  \subsection{What x must satisfy}{
    The test holds its level when the columns of \code{x} are centred and
    unrelated to the covariates of the null model. The numerator is
    \eqn{\frac12(\|\sum_a e_a x_a\|^2 - \sum_a e_a^2 \|x_a\|^2)}{(||sum_a e_a x_a||^2 - sum_a e_a^2 ||x_a||^2) / 2}.
    When \code{e} sums to zero (a null model with an intercept), a column
    mean adds nothing to the first term but inflates the second, so
    uncentred columns bias \eqn{T} downwards, and sign flips cannot repair
    it: with \code{x + 1}, 2000 null replications gave size 0.000 and a mean
    statistic of \eqn{-0.71} (sd 0.06), and power 0.000 where centred
    \code{x} had 0.55. A column of \code{x} correlated with a null covariate
    does the same. With centred columns what remains is a bias of order
    \eqn{\sqrt{p} / n}{sqrt(p) / n} standard deviations, upwards, with a
    spread below 1: with \code{scale(x)} and an intercept-only null model
    (400 replications, \eqn{B = 199}) the mean of \eqn{T} was \eqn{+0.52}
    (sd 0.77) at \eqn{n = 50, p = 2000}, \eqn{+0.19} at
    \eqn{n = 100, p = 1000} and \eqn{+0.08} at \eqn{n = 200, p = 2000}.
    One-sided (\code{"greater"}) that makes the test liberal where
    \eqn{\sqrt{p} / n}{sqrt(p) / n} is large (size 0.11, 0.06 and 0.04 at
    the 5\% level); two-sided it is conservative (0.03, 0.045 and 0.033).
    Keep \eqn{\sqrt{p} / n}{sqrt(p) / n} small, or prefer
    \code{"two.sided"} there. With centred \code{x} unrelated to the null
    covariates the sizes were 0.038--0.057 over 12 settings (\eqn{n} 50,
    200; \eqn{p} 10, 500, 2000; AR(1) columns with \eqn{\rho}{rho} 0 and
    0.5), the bootstrap and the normal approximation within 0.003 of each
    other for \eqn{p \ge 500}{p >= 500}.

    \code{kovra_test} warns when \code{e} sums to zero while a column of
    \code{x} is not centred; it never changes \code{x} unless asked
    (\code{center = TRUE}). Both are relative: \code{e} sums to zero when
    \eqn{|\sum_a e_a| \le 10^{-8} \sum_a |e_a|}{|sum(e)| <= 1e-8 sum(|e|)},
    and a column \eqn{k} is centred when
    \eqn{|\sum_a x_{ak}| \le 10^{-8} \sum_a |x_{ak}|}{|sum(x[, k])| <= 1e-8 sum(abs(x[, k]))}
    (a column of zeros is centred); the Python binding checks the same. Non-finite
    values skip the check.
  }
  \subsection{The replicates}{
    Rademacher: replicate \eqn{j} (\eqn{j = 0, \ldots, B - 1}) is the
    statistic of \code{e * kovra_signs(n, B, seed)[, j + 1]}, to the bit
    (\code{\link{kovra_signs}}; the library routine
    \code{teststat_flip_}). With signs every product in the statistic only
    changes its sign, so the replicates share one denominator and each costs
    one signed add per pair of rows: the cost of the whole test is about one
    pass of inner products plus \eqn{n(n-1)/2 \times B}{n(n-1)/2 x B} adds.
    The signs come from a counter-based generator (Philox4x64-10) indexed by
    the seed, the replicate and the row, so the same seed gives the same
    bits on every machine, in the Python binding too.

    Gaussian: the multipliers are drawn in blocks of 32 replicates, block
    \eqn{k} after \code{set.seed(s_k, kind = "Mersenne-Twister",
    normal.kind = "Inversion")} with \eqn{s_k} an integer that the package
    derives from the seed and \eqn{k} alone (SplitMix64's output function),
    as an \eqn{n \times 32}{n x 32} matrix of \code{rnorm} draws, one column
    per replicate. Each replicate is the statistic of \code{e} times its
    column, to the bit. The user's random number generator (its kind and
    state, or its absence) is restored afterwards.

    Neither kind ever forms \eqn{n \times B}{n x B} values: the replicates
    go to the library in chunks (\eqn{B = 10^6}{B = 1e6} at \eqn{n = 50}
    runs in a few megabytes beyond the \eqn{B} results), and an interrupt
    (Ctrl-C) is acted on between chunks. Neither \code{workers}, nor the
    chunks, nor \code{cl} changes a bit.
  }
}
\value{
  An object of class \code{"htest"}:
  \item{statistic}{the observed statistic \eqn{T}, named \code{"T"}.}
  \item{parameter}{\code{B}, named \code{"B"}.}
  \item{p.value}{the bootstrap p-value, ties counted.}
  \item{alternative}{the alternative.}
  \item{method}{a description of the test and its multipliers.}
  \item{data.name}{the names of \code{x} and \code{e}.}
  \item{p.value.normal}{the p-value of the \eqn{N(0, 1)} approximation.}
  \item{replicates}{the \code{B} replicate statistics, in replicate order.}
  \item{seed}{the seed used: \code{kovra_test(\dots, seed = result$seed)}
    reruns the test exactly.}
}
\references{
  Chernozhukov, V., Chetverikov, D. and Kato, K. (2013). Gaussian
  approximations and multiplier bootstrap for maxima of sums of
  high-dimensional random vectors. \emph{The Annals of Statistics}
  41(6), 2786--2819.

  Wu, C. F. J. (1986). Jackknife, bootstrap and other resampling methods in
  regression analysis. \emph{The Annals of Statistics} 14(4), 1261--1295.

  Mammen, E. (1993). Bootstrap and wild bootstrap for high dimensional
  linear models. \emph{The Annals of Statistics} 21(1), 255--285.
}
\examples{
set.seed(1)
n <- 100; p <- 200
x <- scale(matrix(rnorm(n * p), n, p), scale = FALSE)   # centred columns
y <- 1 + x[, 1:10] \%*\% rep(0.15, 10) + rnorm(n)
fit <- lm(y ~ 1)                                          # the null model
t <- kovra_test(x, fit, B = 499)
t
t$p.value.normal
identical(kovra_test(x, fit, B = 499, seed = t$seed), t)   # the seed reruns it

# Every replicate is its own statistic on the flipped residuals, to the bit.
s <- kovra_signs(n, 3, t$seed)
identical(t$replicates[1:3],
          sapply(1:3, function(j) kovra_teststat(x, residuals(fit) * s[, j])),
          num.eq = FALSE)

# Uncentred columns with an intercept in the null model: a warning.
tryCatch(kovra_test(x + 1, fit, B = 99), warning = conditionMessage)
kovra_test(x + 1, fit, B = 99, center = TRUE)$p.value
}
\seealso{\code{\link{kovra_teststat}}, \code{\link{kovra_signs}}}
