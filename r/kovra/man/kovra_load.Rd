\name{kovra_load}
\alias{kovra_load}
\alias{print.kovra_module}
\title{A KOVRA module file loaded by its path}
\description{
  Loads a KOVRA module that this package did not build (\file{KOVRA.dll} on
  a Windows machine without a compiler, the system's \file{libkovra.so.1},
  a build tree's module under test) and returns its two routines, called
  through \code{.C} with the arguments, checks and messages of
  \code{\link{kovra_teststat}} (one weight vector) and
  \code{\link{kovra_generx}}.
}
\usage{
kovra_load(path = Sys.getenv("KOVRA_MODULE"))
\method{print}{kovra_module}(x, \dots)
}
\arguments{
  \item{path}{the module file: a path, or (on Linux) a bare file name that
    is no file in the working directory, such as \code{"libkovra.so.1"},
    found as the system's loader finds it (\env{LD_LIBRARY_PATH}, the
    \file{ld.so} cache, the default directories). Without it, the file that
    \env{KOVRA_MODULE} names.}
  \item{x}{a \code{"kovra_module"}, printed as its path and routines.}
  \item{\dots}{not used.}
}
\details{
  The file is checked before it is loaded: one shorter than its own headers
  say (loading it would end R with a bus error at the first call), damaged,
  built for another machine, 32-bit or big-endian, or in the other system's
  format is refused with a message naming the file and what is wrong with
  it; so is a library without the routines \code{teststat_} and
  \code{generx_}, which is unloaded again. Of a bare name, the loader's
  search passes over files for another machine, as the loader does.
}
\value{
  A list of class \code{"kovra_module"}: \code{path}, as given;
  \code{teststat(x, e)}, the statistic for one weight vector \code{e};
  \code{generx(z, w, base)}. Their results have the bits of the package's
  own functions.
}
\examples{
\dontrun{
m <- kovra_load("build/default/src/libkovra.so")
m$teststat(c(1, 2, 3), c(1, 1, 1))                   # 11/7
m$generx(c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30))  # 11 21.75 32.5
}
}
