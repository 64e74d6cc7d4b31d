\name{kovra_teststat}
\alias{kovra_teststat}
\title{Pairwise test statistic over the rows of a matrix}
\description{
  The sum over all unordered pairs of rows of \eqn{e_a e_b \langle x_a, x_b\rangle}{e_a e_b <x_a, x_b>},
  divided by the square root of the sum of the squares of the same pair
  terms, computed in a fixed order so that the result is the same to the
  last bit on every machine.
}
\usage{
kovra_teststat(x, e, workers = 1L, progress = FALSE)
}
\arguments{
  \item{x}{a numeric (double or integer) matrix of \eqn{n} rows and
    \eqn{p} columns, or a numeric vector, taken as one column.}
  \item{e}{a numeric vector of \eqn{n} values, one per row of \code{x};
    or a numeric \eqn{n \times B}{n-by-B} matrix, one weight vector per
    column (the \eqn{B} replicates of a bootstrap).}
  \item{workers}{the number of processors the call may use: the threads
    of the library routine (created and joined within each call, on Windows
    as on Linux) and, for a matrix \code{e} whose replicates' sums outweigh
    its inner products (many columns, a small \eqn{p}), also parts of its
    columns, each in a process forked by \code{parallel::mcparallel} (not on
    Windows); see \sQuote{Many weight vectors}. One whole number from 1 to
    \eqn{2^{31} - 1}{2^31 - 1}; it is capped at the number of processors
    this process may run on (its CPU affinity, read once per session
    without starting a shell), and a call too small to share (fewer than
    \eqn{2^{24}}{2^24} terms) runs on one thread. A worker that cannot
    start (the process limit) leaves its part to this process, with a
    warning. It changes the time, never a bit.}
  \item{progress}{for a matrix \code{e}: \code{TRUE} to show a text
    progress bar (\code{utils::txtProgressBar}) as the columns are done,
    once the call has taken a second (shorter calls draw nothing).}
}
\details{
  \deqn{\mathrm{stat} = \frac{\sum_{a<b} e_a e_b \langle x_a, x_b\rangle}{\sqrt{\sum_{a<b} \langle x_a, x_b\rangle^2 e_a^2 e_b^2}}}{stat = sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)}

  Order: pairs \eqn{(a, b)} with \eqn{a} ascending, then \eqn{b}
  ascending; each inner product \eqn{g} starts from \eqn{+0} and adds
  \eqn{x_{ak} x_{bk}}{x[a, k] * x[b, k]} for \eqn{k} ascending; the numerator
  adds \code{(g * e[a]) * e[b]} and the denominator
  \code{((((g * g) * e[a]) * e[b]) * e[a]) * e[b]}, every product rounded
  before it is added; then one square root and one division. The
  instruction set the processor offers (SSE2, AVX2, AVX-512) changes the
  speed, never a bit.

  Fewer than two rows, or no columns, give \code{NaN}. \code{NaN} and
  \code{Inf} are numbers and propagate by IEEE 754 rules; a \code{NaN}
  that propagates from the input is \code{NaN} whatever the route or the
  workers, but its payload and sign may depend on them.

  Refused, with a message naming the argument, before anything is computed:
  anything that is not numeric (character, complex, a data frame, a factor,
  and logical values: \code{TRUE}/\code{FALSE} as data or weights is almost
  always a mistake, so convert with \code{as.numeric} when 0 and 1 are
  meant); missing values (\code{NA} means unknown, not a number);
  arrays of more than two dimensions; an \code{e} whose length (or, for a
  matrix, number of rows) is not the number of rows of \code{x}; more than
  \eqn{2^{31} - 1}{2^31 - 1} rows or columns; a \code{workers} that is not
  one whole number from 1 to \eqn{2^{31} - 1}{2^31 - 1} (\code{NA} included);
  a \code{progress} that is not \code{TRUE} or \code{FALSE}.
}
\section{Route}{
  The statistic is computed by \code{teststat_work_}, a routine of the
  companion library compiled into this package: it forms the inner products
  of panels of rows into a workspace (a register-tiled kernel, many pairs at
  once), then takes the pair terms in the order above, so the result has
  exactly the bits of the module's own \code{teststat_}. The package
  allocates the workspace the routine asks for (at most the larger of
  64 MiB and the size of \code{x}; R frees it when the call returns) and
  passes \code{x} without copying it. A small call with a vector \code{e}
  (\eqn{n(n-1)/2 \times p}{n(n-1)/2 x p} below \eqn{2^{21}}{2^21}) calls
  the module's \code{teststat_} directly, which is as fast there.
}
\section{Many weight vectors}{
  With a matrix \code{e}, element \eqn{j} of the result has exactly the bits
  of \code{kovra_teststat(x, e[, j])}: the routine computes each inner
  product once and feeds it to the \eqn{B} replicates' own sums, each in the
  order above. The cost of a bootstrap is then about one inner-product pass
  plus a fraction of a cycle per pair and replicate, rather than \eqn{B}
  passes.

  The columns go to the routine in calls of at most about 4 MiB of weights
  (\eqn{n \times}{n x} the call's columns \eqn{\times}{x} 8 bytes; at
  least 32 columns a call), so that they stay in the processor's cache:
  beyond it the replicates' sums run several times slower, while each extra
  call only recomputes the inner products. Each call's weights are laid out
  with the leading dimension padded to whole cache lines and away from
  multiples of 512 bytes, which would map them onto few cache sets.

  The library's threads share one pass of inner products but take the
  replicates' sums one panel of rows at a time; parts of the columns
  recompute the inner products but run their sums side by side. With
  \eqn{w} workers the columns are split into
  \code{round(sqrt(w * 3 * ncol(e) / p))} parts (at most \eqn{w} and one
  per 32 columns), each running \code{floor(w / parts)} library threads.

  A call with several parts returns all \code{ncol(e)} statistics in
  order or stops with an error naming the worker that failed (its number,
  process id and columns) and how: an error in it, or a process that ended
  without a result (killed by a signal, such as the out-of-memory killer's
  SIGKILL, or crashed). It never returns part of the result.

  An interrupt (Ctrl-C) stops a long call within about a second: it is
  acted on between two calls of the routine. Where one call would take
  longer than about half a second (very many rows: \eqn{n = 30000} is
  \eqn{4.5 \times 10^8}{4.5e8} pairs), the work runs in a forked process,
  which the interrupt kills. No worker process or thread is left running
  afterwards. A call with a vector \code{e} is one call of the routine,
  which cannot be stopped inside nor resumed from partial sums: an
  interrupt takes effect when it returns (\eqn{n = 2000}, \eqn{p = 500}
  takes about 60 ms on one thread).

  To spread a bootstrap over several machines, split the columns of
  \code{e} over a cluster (e.g. \code{parallel::parLapply} over
  \code{parallel::makePSOCKcluster}) and join the parts with \code{unlist}:
  every column's result is the same wherever it is computed.
}
\section{Range}{
  The statistic does not change when \code{x} or \code{e} is multiplied by a
  positive constant, but its sums do: the denominator multiplies
  \code{g * g} by \eqn{e_a^2 e_b^2}, values of the size of \eqn{x^4 e^4}, so
  they leave the range of doubles long before the inputs do. With an inner
  product \eqn{g} or a pair term \eqn{g e_a e_b}{g * e[a] * e[b]} above about
  \eqn{1.3 \times 10^{154}}{1.3e154} the denominator overflows to \code{Inf}
  and the result is 0 (or \code{NaN} once the numerator overflows too:
  \code{e} near \eqn{10^{160}}{1e160}). Below about
  \eqn{1.5 \times 10^{-154}}{1.5e-154} the squares are subnormal and the
  result loses digits (\code{x} near \eqn{10^{-80}}{1e-80}); below about
  \eqn{1.6 \times 10^{-162}}{1.6e-162} they are 0 and the result is infinite
  or \code{NaN}. So \code{kovra_teststat(c(1e78, 2e78, 3e78), c(1, 1, 1))}
  is 0, not 11/7.

  Rescale such data towards 1 first. Multiplying by a power of two is exact,
  so within the range it changes no bit of the result:
  \code{kovra_teststat(c(1e78, 2e78, 3e78) * 2^-256, c(1, 1, 1))} is the
  statistic of the original data.
}
\value{
  One double: the statistic; for a matrix \code{e}, a double vector of
  \code{ncol(e)} statistics.
}
\examples{
kovra_teststat(c(1, 2, 3), c(1, 1, 1))                  # 11/7
kovra_teststat(matrix(c(1, 2, 3, 4, 5, 6), nrow = 3), c(2, 0, -1))   # -1

# Sums beyond the range of doubles, and the same data rescaled exactly.
kovra_teststat(c(1e78, 2e78, 3e78), c(1, 1, 1))         # 0: the denominator is Inf
kovra_teststat(c(1e78, 2e78, 3e78) * 2^-256, c(1, 1, 1))

# Many weight vectors: Rademacher weights times the centred responses
# (kovra_test does this whole bootstrap test in one call).
set.seed(1)
x <- scale(matrix(rnorm(200), 50, 4), scale = FALSE)
r <- rnorm(50)
r <- r - mean(r)
e <- r * matrix(sample(c(-1, 1), 50 * 200, replace = TRUE), 50, 200)
boot <- kovra_teststat(x, e)
(1 + sum(boot >= kovra_teststat(x, r))) / (200 + 1)   # p-value, ties counted
identical(boot[7], kovra_teststat(x, e[, 7]))         # TRUE, to the bit

# Logical weights are refused.
tryCatch(kovra_teststat(c(1, 2, 3), c(TRUE, FALSE, TRUE)), error = conditionMessage)
}
\seealso{\code{\link{kovra_test}}, the test itself; \code{\link{kovra_generx}}}
