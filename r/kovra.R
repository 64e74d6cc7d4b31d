# kovra.R - R binding of the KOVRA module, through dyn.load and .C.
#
#   source("r/kovra.R")
#   kovra_load("build/default/src/libkovra.so")
#   kovra_teststat(c(1, 2, 3), c(1, 1, 1))                  # 11/7
#   kovra_generx(c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30))  # 11 21.75 32.5
#
# The module's routines validate nothing: a wrong count makes them read past
# an array. Everything is therefore checked here, before .C is called, and a
# bad argument stops with a message naming it.
#
# Missing values: R's NA is a NaN bit pattern, but it means "unknown", not
# "not a number". Passed through, it would come back as NA or as a plain NaN
# depending on which operand the processor happened to propagate, so the
# answer's NA-ness would be an accident of the summation order. NA is
# therefore refused; NaN and Inf are numbers to IEEE 754 and are passed on
# (NAOK = TRUE) to propagate as the routines define.

# The module in use: its DLLInfo and the two routines' symbols.
.kovra <- new.env(parent = emptyenv())

# Directory of this file when it is being source()d, to find the build tree.
.kovra$home <- local({
  dir <- NULL
  for (frame in rev(sys.frames())) {
    if (!is.null(frame$ofile)) {
      dir <- dirname(normalizePath(frame$ofile))
      break
    }
  }
  dir
})

.kovra_count_max <- 2147483647  # counts are passed as 32-bit integers

# The module kovra_load() takes without an argument: $KOVRA_MODULE if set,
# else the preset build's module, relative to the working directory and then
# to the source tree this file came from.
kovra_default_path <- function() {
  env <- Sys.getenv("KOVRA_MODULE", unset = "")
  if (nzchar(env)) return(env)
  built <- file.path("build", "default", "src", "libkovra.so")
  candidates <- built
  if (!is.null(.kovra$home)) candidates <- c(candidates, file.path(.kovra$home, "..", built))
  for (candidate in candidates) if (file.exists(candidate)) return(candidate)
  stop("kovra_load: no module found: give its path, set KOVRA_MODULE, or build it with ",
       "'cmake --workflow --preset test' (looked for ",
       paste(candidates, collapse = ", "), ")", call. = FALSE)
}

# Load the module (a file path; by default kovra_default_path()) for every
# later call. Returns the path invisibly.
kovra_load <- function(path = kovra_default_path()) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("kovra_load: path must be one file name (a character string)", call. = FALSE)
  if (!file.exists(path))
    stop("kovra_load: no module file at '", path, "'", call. = FALSE)
  dll <- dyn.load(normalizePath(path))
  .kovra$dll <- dll
  .kovra$teststat <- getNativeSymbolInfo("teststat_", dll)
  .kovra$generx <- getNativeSymbolInfo("generx_", dll)
  .kovra$path <- path
  invisible(path)
}

.kovra_symbol <- function(name) {
  if (is.null(.kovra$dll)) kovra_load()
  .kovra[[name]]
}

# Checks shared by both routines. Each message names the argument.
.kovra_check_numeric <- function(v, name, fn, what) {
  if (!is.numeric(v))
    stop(fn, ": ", name, " must be ", what, "; got ", class(v)[1L], call. = FALSE)
  if (anyNA(v) && any(is.na(v) & !is.nan(v)))
    stop(fn, ": ", name, " has missing values (NA) at ",
         paste(utils::head(which(is.na(v) & !is.nan(v)), 5L), collapse = ", "),
         ": NA means unknown, not a number; remove or replace them (NaN and Inf are accepted)",
         call. = FALSE)
}

.kovra_check_vector <- function(v, name, fn) {
  .kovra_check_numeric(v, name, fn, "a numeric vector")
  if (length(dim(v)) > 1L)
    stop(fn, ": ", name, " must be a numeric vector; got an array of dimensions ",
         paste(dim(v), collapse = " x "), call. = FALSE)
}

.kovra_check_count <- function(count, name, what, fn) {
  if (count > .kovra_count_max)
    stop(fn, ": ", name, " has ", format(count, scientific = FALSE), " ", what,
         "; counts are 32-bit, at most ", format(.kovra_count_max, scientific = FALSE),
         call. = FALSE)
}

# The module takes longer arrays (its offsets are 64-bit), but .C cannot pass
# an R long vector.
.kovra_check_dotC_length <- function(v, name, fn) {
  if (length(v) > .kovra_count_max)
    stop(fn, ": ", name, " has ", format(length(v), scientific = FALSE),
         " elements; .C passes at most ", format(.kovra_count_max, scientific = FALSE),
         " per argument", call. = FALSE)
}

# The statistic over the rows of x (a numeric matrix, or a vector taken as
# one column) with one weight in e per row:
#   sum_{a<b} e_a e_b <x_a, x_b> / sqrt(sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2)
# Fewer than two rows, or no columns, give NaN.
kovra_teststat <- function(x, e) {
  fn <- "kovra_teststat"
  .kovra_check_numeric(x, "x", fn, "a numeric matrix or vector")
  d <- dim(x)
  if (length(d) > 2L)
    stop(fn, ": x must be a numeric matrix or vector; got an array of dimensions ",
         paste(d, collapse = " x "), call. = FALSE)
  n <- as.double(if (length(d) == 2L) d[1L] else length(x))
  p <- as.double(if (length(d) == 2L) d[2L] else 1)
  .kovra_check_vector(e, "e", fn)
  if (length(e) != n)
    stop(fn, ": length(e) is ", length(e), " but x has ", n,
         " rows: e must hold one value per row of x", call. = FALSE)
  .kovra_check_count(n, "x", "rows", fn)
  .kovra_check_count(p, "x", "columns", fn)
  .kovra_check_dotC_length(x, "x", fn)
  storage.mode(x) <- "double"
  storage.mode(e) <- "double"
  r <- .C(.kovra_symbol("teststat"), x = x, n = as.integer(n), p = as.integer(p), e = e,
          stat = double(1L), NAOK = TRUE)
  r$stat
}

# The series out_i = base_i + sum_{j=1..q} w_j z_{i+j-1}, i = 1..m, with
# m = length(base) and q = length(w). z needs length(base) + length(w) - 1
# values. An empty w means no window: the result is base and z is not read
# (nor its length checked). An empty base gives numeric(0).
# R passes copies to .C, so base is never changed: the result is a new vector.
kovra_generx <- function(z, w, base) {
  fn <- "kovra_generx"
  .kovra_check_vector(z, "z", fn)
  .kovra_check_vector(w, "w", fn)
  .kovra_check_vector(base, "base", fn)
  # Lengths as doubles: m + q - 1 overflows integer arithmetic near 2^31.
  m <- as.double(length(base))
  q <- as.double(length(w))
  if (q > 0 && length(z) != m + q - 1)
    stop(fn, ": length(z) is ", length(z), "; it must be length(base) + length(w) - 1 = ",
         m, " + ", q, " - 1 = ", format(m + q - 1, scientific = FALSE), call. = FALSE)
  .kovra_check_count(m, "base", "elements", fn)
  .kovra_check_count(q, "w", "elements", fn)
  .kovra_check_dotC_length(z, "z", fn)
  storage.mode(z) <- "double"
  storage.mode(w) <- "double"
  base <- as.double(base)  # drops names and other attributes from the result
  r <- .C(.kovra_symbol("generx"), z = z, w = w, base = base, m = as.integer(m),
          q = as.integer(q), out = double(m), NAOK = TRUE)
  r$out
}
