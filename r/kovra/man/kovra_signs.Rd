\name{kovra_signs}
\alias{kovra_signs}
\title{The signs of kovra_test's Rademacher replicates}
\description{
  The \eqn{n \times B}{n x B} matrix of \eqn{\pm 1}{+-1} whose column
  \eqn{j} holds the signs of replicate \code{first + j - 1}: the
  multipliers \code{\link{kovra_test}} (and the library routine
  \code{teststat_flip_}) apply to \code{e}, so that any replicate's weights
  can be formed and checked against \code{\link{kovra_teststat}}.
}
\usage{
kovra_signs(n, B, seed, first = 0)
}
\arguments{
  \item{n}{rows, a whole number from 0 to \eqn{2^{31} - 1}{2^31 - 1}.}
  \item{B}{replicates, a whole number from 0 to \eqn{2^{31} - 1}{2^31 - 1}.}
  \item{seed}{a whole number from 0 to \eqn{2^{53} - 1}{2^53 - 1}.}
  \item{first}{the first replicate's number, a whole number from 0 to
    \eqn{2^{53} - B}{2^53 - B}.}
}
\details{
  The sign of row \eqn{a} (from 0) in replicate \eqn{r} comes from
  Philox4x64-10, the counter-based generator of Random123 (which numpy
  ships as \code{numpy.random.Philox}), with key \eqn{(seed, 0)} and
  counter \eqn{(r, \lfloor a / 256 \rfloor, 0, 0)}{(r, floor(a / 256), 0, 0)}:
  of its four 64-bit output words, word
  \eqn{\lfloor (a \bmod 256) / 64 \rfloor}{floor((a mod 256) / 64)}, bit
  \eqn{a \bmod 64}{a mod 64} is the sign, a set bit meaning \eqn{-1}. A
  sign depends on the seed, the replicate and the row alone: the first
  \eqn{n} rows are those of any larger \eqn{n}, and replicates can be
  computed in any split, anywhere, and in the Python binding, with the same
  signs.
}
\value{
  A double matrix of \code{n} rows and \code{B} columns of \code{1} and
  \code{-1} (an empty matrix when \code{n} or \code{B} is 0).
}
\examples{
kovra_signs(5, 3, seed = 42)
identical(kovra_signs(5, 2, seed = 42, first = 1), kovra_signs(5, 3, seed = 42)[, 2:3])

# A replicate of kovra_test, recomputed from its signs.
x <- matrix(c(1, 2, 3, 4, 5, 6, 7, 9), 4, 2)
e <- c(1, -2, 0.5, 1.5)
t <- kovra_test(x, e, B = 4, seed = 42)
identical(t$replicates[4], kovra_teststat(x, e * kovra_signs(4, 4, 42)[, 4]))
}
\seealso{\code{\link{kovra_test}}}
