# kovra.R - KOVRA from R with a module loaded by hand, through dyn.load and .C.
#
# The R package (r/kovra, `library(kovra)`) is the way to use KOVRA from R.
# This file is for a module that R cannot build itself: KOVRA.dll on a
# Windows machine without a compiler, the system's libkovra.so.1, or a build
# tree's module under test.
#
#   source("r/kovra.R")
#   kovra_load("build/default/src/libkovra.so")
#   kovra_teststat(c(1, 2, 3), c(1, 1, 1))                  # 11/7
#   kovra_generx(c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30))  # 11 21.75 32.5
#
# kovra_teststat and kovra_generx take the package's arguments, with the
# package's checks and messages: they come from r/kovra/R/checks.R, the one
# place that holds them.

# The module in use: its DLLInfo and the two routines' symbols, all set at
# once by a load that succeeded, or none of them.
.kovra <- new.env(parent = emptyenv())

# Directory of this file when it is being source()d: the checks and the build
# tree are found from it.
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
if (is.null(.kovra$home))
  stop("kovra.R: source() this file by its path, e.g. source(\"r/kovra.R\"): ",
       "it reads its argument checks from kovra/R/checks.R beside it", call. = FALSE)
sys.source(file.path(.kovra$home, "kovra", "R", "checks.R"), envir = environment(),
           keep.source = FALSE)

# The module kovra_load() takes without an argument: $KOVRA_MODULE if set,
# else the preset build's module, relative to the working directory and then
# to the source tree this file came from.
kovra_default_path <- function() {
  env <- Sys.getenv("KOVRA_MODULE", unset = "")
  if (nzchar(env)) return(env)
  built <- file.path("build", "default", "src", "libkovra.so")
  candidates <- c(built, file.path(.kovra$home, "..", built))
  for (candidate in candidates) if (file.exists(candidate)) return(candidate)
  stop("kovra_load: no module found: give its path, set KOVRA_MODULE, or build it with ",
       "'cmake --workflow --preset test' (looked for ",
       paste(candidates, collapse = ", "), ")", call. = FALSE)
}

# Load the module (a file path; by default kovra_default_path()) for every
# later call. Returns the path invisibly. A library that lacks either routine
# is refused and unloaded again (unless R had it loaded already), and the
# module in use, if any, stays in use.
kovra_load <- function(path = kovra_default_path()) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("kovra_load: path must be one file name (a character string)", call. = FALSE)
  if (!file.exists(path))
    stop("kovra_load: no module file at '", path, "'", call. = FALSE)
  full <- normalizePath(path)
  loaded_before <- full %in% vapply(getLoadedDLLs(), function(d) d[["path"]], "")
  dll <- dyn.load(full)
  symbols <- list()
  for (routine in c("teststat_", "generx_")) {
    symbols[[routine]] <- tryCatch(getNativeSymbolInfo(routine, dll), error = function(e) NULL)
    if (is.null(symbols[[routine]])) {
      if (!loaded_before) dyn.unload(full)
      stop("kovra_load: '", path, "' has no routine ", routine, ": it is not a KOVRA module",
           call. = FALSE)
    }
  }
  .kovra$dll <- dll
  .kovra$teststat <- symbols[["teststat_"]]
  .kovra$generx <- symbols[["generx_"]]
  .kovra$path <- path
  invisible(path)
}

.kovra_symbol <- function(name) {
  if (is.null(.kovra$dll)) kovra_load()
  .kovra[[name]]
}

kovra_teststat <- function(x, e) {
  a <- .kovra_teststat_args(x, e)
  .C(.kovra_symbol("teststat"), x = a$x, n = a$n, p = a$p, e = a$e, stat = double(1L),
     NAOK = TRUE)$stat
}

kovra_generx <- function(z, w, base) {
  a <- .kovra_generx_args(z, w, base)
  .C(.kovra_symbol("generx"), z = a$z, w = a$w, base = a$base, m = a$m, q = a$q,
     out = double(a$m), NAOK = TRUE)$out
}
