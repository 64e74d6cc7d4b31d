\name{kovra_generx}
\alias{kovra_generx}
\title{Base series plus a sliding moving-average window}
\description{
  \eqn{out_i = base_i + \sum_{j=1}^{q} w_j z_{i+j-1}}{out_i = base_i + sum_{j=1..q} w_j z_{i+j-1}},
  for \eqn{i = 1, \dots, m}{i = 1..m}, computed in a fixed order so that the
  result is the same to the last bit on every machine.
}
\usage{
kovra_generx(z, w, base)
}
\arguments{
  \item{z}{a numeric vector of \code{length(base) + length(w) - 1} values
    (not read, and its length not checked, when \code{w} is empty).}
  \item{w}{a numeric vector of \eqn{q} weights; \code{w[1]} multiplies the
    first element of each window.}
  \item{base}{a numeric vector of \eqn{m} values.}
}
\details{
  Each output starts from \code{base[i]} and adds
  \code{w[j] * z[i + j - 1]} for \eqn{j} ascending, every product rounded
  before it is added. The instruction set the processor offers (SSE2, AVX2,
  AVX-512) changes the speed, never a bit.

  An empty \code{w} means no window: the result is \code{base}. An empty
  \code{base} gives \code{numeric(0)}. \code{NaN} and \code{Inf} are numbers
  and propagate by IEEE 754 rules.

  Refused, with a message naming the argument, before anything is computed:
  anything that is not a numeric vector (character, complex, a list, a
  factor, a matrix, and logical values: convert with \code{as.numeric} when
  0 and 1 are meant); missing values (\code{NA}); a \code{z} of the wrong
  length; more than \eqn{2^{31} - 1}{2^31 - 1} elements in \code{base},
  \code{w} or \code{z}.
}
\section{Range}{
  The sums are of the size of the products \code{w[j] * z[k]}: a product
  beyond about \eqn{1.8 \times 10^{308}}{1.8e308} is \code{Inf}, and one below
  about \eqn{2.2 \times 10^{-308}}{2.2e-308} is subnormal and has fewer
  digits (below about \eqn{5 \times 10^{-324}}{5e-324} it is 0). Within that
  range, multiplying \code{z} and \code{base} by the same power of two
  multiplies the result by it exactly.
}
\value{
  A new double vector of \code{length(base)} values; \code{base} itself is
  never changed.
}
\examples{
kovra_generx(z = c(1, 2, 3, 4), w = c(0.5, 0.25), base = c(10, 20, 30))  # 11 21.75 32.5
kovra_generx(z = numeric(0), w = numeric(0), base = c(10, 20, 30))     # no window: base

# z must hold length(base) + length(w) - 1 values.
tryCatch(kovra_generx(c(1, 2, 3), c(0.5, 0.25), c(10, 20, 30)), error = conditionMessage)
}
\seealso{\code{\link{kovra_teststat}}}
