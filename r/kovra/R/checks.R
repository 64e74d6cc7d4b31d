# Argument checks for kovra_teststat and kovra_generx, in the one place that
# holds them: the package's functions use them, and so do the routines of a
# module loaded by path (kovra_load, load.R).
#
# The module's routines validate nothing: a wrong count makes them read past
# an array. Everything is therefore checked here, before .C is called, and a
# bad argument stops with a message naming it. Each check returns the .C
# arguments, converted to the types the routines take.
#
# Missing values: R's NA is a NaN bit pattern, but it means "unknown", not
# "not a number". Passed through, it would come back as NA or as a plain NaN
# depending on which operand the processor happened to propagate, so the
# answer's NA-ness would be an accident of the summation order. NA is
# therefore refused; NaN and Inf are numbers to IEEE 754 and are passed on
# (NAOK = TRUE) to propagate as the routines define.
#
# Logical values are refused as well: TRUE and FALSE as weights or data are
# almost always a mistake (a mask passed where values were meant).

.kovra_count_max <- 2147483647  # counts are passed as 32-bit integers

# What v is, for a message: a matrix or an array by its storage type ("a
# character matrix"), anything else by its class.
.kovra_describe <- function(v) {
  d <- dim(v)
  if (!is.null(d) && is.null(oldClass(v)))
    return(paste0("a ", typeof(v), if (length(d) == 2L) " matrix" else " array"))
  class(v)[1L]
}

.kovra_check_numeric <- function(v, name, fn, what) {
  if (!is.numeric(v))
    stop(fn, ": ", name, " must be ", what, "; got ", .kovra_describe(v),
         if (is.logical(v)) paste0(" (TRUE/FALSE is refused: use as.numeric(", name,
                                   ") if 0 and 1 are meant)"),
         call. = FALSE)
  if (anyNA(v) && any(is.na(v) & !is.nan(v))) {
    # the first five, in a matrix by row and column
    at <- utils::head(which(is.na(v) & !is.nan(v), arr.ind = length(dim(v)) == 2L), 5L)
    where <- if (is.matrix(at))
      paste(sprintf("row %s, column %s", .kovra_int(at[, 1L]), .kovra_int(at[, 2L])),
            collapse = "; ")
    else paste(.kovra_int(at), collapse = ", ")
    stop(fn, ": ", name, " has missing values (NA) at ", where,
         ": NA means unknown, not a number; remove or replace them (NaN and Inf are accepted)",
         call. = FALSE)
  }
}

.kovra_check_vector <- function(v, name, fn, what = "a numeric vector", max_dims = 1L) {
  .kovra_check_numeric(v, name, fn, what)
  if (length(dim(v)) > max_dims)
    stop(fn, ": ", name, " must be ", what, "; got an array of dimensions ",
         paste(dim(v), collapse = " x "), call. = FALSE)
}

# A count for a message, as digits: paste() would print 100000 as 1e+05.
.kovra_int <- function(count) format(count, scientific = FALSE, trim = TRUE)

# workers: one whole number from 1 to 2^31 - 1, as the Python binding takes
# it (an integer, or a double with a whole value), with the same message.
.kovra_check_workers <- function(workers, fn) {
  one_number <- is.numeric(workers) && length(workers) == 1L && is.null(dim(workers))
  ok <- one_number && !is.na(workers) && workers >= 1 && workers <= .kovra_count_max &&
    workers == floor(workers)
  if (!ok)
    stop(fn, ": workers must be one whole number from 1 to ",
         .kovra_int(.kovra_count_max), "; got ",
         if (length(workers) == 1L && is.atomic(workers) && is.na(workers) &&
             !is.nan(workers)) "NA (a missing value)"
         else if (one_number) format(workers, scientific = FALSE, digits = 15)
         else paste(.kovra_describe(workers), "of length", length(workers)), call. = FALSE)
}

# A switch such as progress: TRUE or FALSE.
.kovra_check_flag <- function(value, name, fn) {
  if (!is.logical(value) || length(value) != 1L || is.na(value))
    stop(fn, ": ", name, " must be TRUE or FALSE; got ",
         if (is.logical(value) && length(value) == 1L) "NA"
         else paste(.kovra_describe(value), "of length", length(value)), call. = FALSE)
}

.kovra_check_count <- function(count, name, what, fn) {
  if (count > .kovra_count_max)
    stop(fn, ": ", name, " has ", .kovra_int(count), " ", what,
         "; counts are 32-bit, at most ", .kovra_int(.kovra_count_max), call. = FALSE)
}

# The module takes longer arrays (its offsets are 64-bit), but .C cannot pass
# an R long vector.
.kovra_check_dotC_length <- function(v, name, fn) {
  if (length(v) > .kovra_count_max)
    stop(fn, ": ", name, " has ", .kovra_int(length(v)),
         " elements; .C passes at most ", .kovra_int(.kovra_count_max), " per argument",
         call. = FALSE)
}

# x: a numeric matrix, or a vector taken as one column; e: one value per row
# or, with batch = TRUE (the package's batch call), an n-by-B numeric matrix,
# one weight vector per column: the result then has b = B. fn names the
# function in the messages.
.kovra_teststat_args <- function(x, e, batch = FALSE, fn = "kovra_teststat") {
  .kovra_check_numeric(x, "x", fn, "a numeric matrix or vector")
  d <- dim(x)
  if (length(d) > 2L)
    stop(fn, ": x must be a numeric matrix or vector; got an array of dimensions ",
         paste(d, collapse = " x "), call. = FALSE)
  n <- as.double(if (length(d) == 2L) d[1L] else length(x))
  p <- as.double(if (length(d) == 2L) d[2L] else 1)
  if (batch) {
    .kovra_check_vector(e, "e", fn, "a numeric vector or matrix", max_dims = 2L)
  } else {
    .kovra_check_vector(e, "e", fn)
  }
  columns <- if (length(dim(e)) == 2L) ncol(e)
  if (!is.null(columns) && nrow(e) != n)
    stop(fn, ": nrow(e) is ", .kovra_int(nrow(e)), " but x has ", .kovra_int(n),
         " rows: e must hold one value per row of x", call. = FALSE)
  if (is.null(columns) && length(e) != n)
    stop(fn, ": length(e) is ", .kovra_int(length(e)), " but x has ", .kovra_int(n),
         " rows: e must hold one value per row of x", call. = FALSE)
  .kovra_check_count(n, "x", "rows", fn)
  .kovra_check_count(p, "x", "columns", fn)
  # The package's calls of more than 2^31 - 1 elements of x go through
  # .Call, which passes long vectors; a module from kovra_load by .C, which does not.
  if (!batch) .kovra_check_dotC_length(x, "x", fn)
  storage.mode(x) <- "double"
  storage.mode(e) <- "double"
  list(x = x, n = as.integer(n), p = as.integer(p), e = e, b = columns)
}

# m = length(base) outputs, q = length(w) weights, z of m + q - 1 values. An
# empty w means no window: z is not read, nor its length checked.
.kovra_generx_args <- function(z, w, base) {
  fn <- "kovra_generx"
  .kovra_check_vector(z, "z", fn)
  .kovra_check_vector(w, "w", fn)
  .kovra_check_vector(base, "base", fn)
  # Lengths as doubles: m + q - 1 overflows integer arithmetic near 2^31.
  m <- as.double(length(base))
  q <- as.double(length(w))
  if (q > 0 && length(z) != m + q - 1)
    stop(fn, ": length(z) is ", .kovra_int(length(z)),
         "; it must be length(base) + length(w) - 1 = ", .kovra_int(m), " + ", .kovra_int(q),
         " - 1 = ", .kovra_int(m + q - 1), call. = FALSE)
  .kovra_check_count(m, "base", "elements", fn)
  .kovra_check_count(q, "w", "elements", fn)
  # With no window z is not read: it is neither converted nor passed (.C
  # would copy it), so z = 1:1e8 costs nothing here.
  if (q > 0) {
    .kovra_check_dotC_length(z, "z", fn)
    storage.mode(z) <- "double"
  } else {
    z <- double(0L)
  }
  storage.mode(w) <- "double"
  base <- as.double(base)  # drops names and other attributes from the result
  list(z = z, w = w, base = base, m = as.integer(m), q = as.integer(q))
}
