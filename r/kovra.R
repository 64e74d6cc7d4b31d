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

# Stops, naming the file, when it is an ELF or PE file shorter than its own
# headers say. dyn.load maps the segments the headers name; where the file
# ends before them, the first call that touches the missing part dies of
# SIGBUS and takes R with it, so a truncated file is refused before it is
# loaded. Another format is left to dyn.load's own error.
# (docs/bindings-policy.md: the same check as the Python binding's.)
.kovra_check_library_file <- function(path) {
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  at <- function(offset, length) {
    if (offset + length > size) return(NULL)
    seek(con, offset)
    readBin(con, "raw", length)
  }
  damaged <- function(what, needed)
    stop("kovra_load: '", path, "' is damaged or truncated: its ", what, " reaches byte ",
         .kovra_int(needed), " but the file has ", .kovra_int(size), " bytes", call. = FALSE)
  # an unsigned little- or big-endian integer of the bytes raw[from + 0..width-1]
  uint <- function(raw, from, width, big = FALSE) {
    bytes <- as.double(as.integer(raw[from + seq_len(width)]))
    sum(bytes * 256^(if (big) (width - 1):0 else 0:(width - 1)))
  }
  head <- at(0, min(64, size))
  if (length(head) >= 4 && identical(head[1:4], as.raw(c(0x7f, 0x45, 0x4c, 0x46)))) {
    wide <- length(head) >= 5 && head[5] == as.raw(2)
    big <- length(head) >= 6 && head[6] == as.raw(2)
    header_size <- if (wide) 64 else 52
    if (length(head) < header_size) damaged("ELF header", header_size)
    if (wide) {
      phoff <- uint(head, 0x20, 8, big); shoff <- uint(head, 0x28, 8, big)
      fields <- 0x36
    } else {
      phoff <- uint(head, 0x1C, 4, big); shoff <- uint(head, 0x20, 4, big)
      fields <- 0x2A
    }
    phentsize <- uint(head, fields, 2, big); phnum <- uint(head, fields + 2, 2, big)
    shentsize <- uint(head, fields + 4, 2, big); shnum <- uint(head, fields + 6, 2, big)
    table <- at(phoff, phentsize * phnum)
    if (is.null(table)) damaged("program header table", phoff + phentsize * phnum)
    for (k in seq_len(phnum) - 1) {
      entry <- k * phentsize
      type <- uint(table, entry, 4, big)
      offset <- if (wide) uint(table, entry + 8, 8, big) else uint(table, entry + 4, 4, big)
      filesz <- if (wide) uint(table, entry + 0x20, 8, big) else uint(table, entry + 0x10, 4, big)
      if (type != 0 && offset + filesz > size)
        damaged(sprintf("segment %d (type %d)", k, type), offset + filesz)
    }
    if (shoff > 0 && shoff + shentsize * shnum > size)
      damaged("section header table", shoff + shentsize * shnum)
  } else if (length(head) >= 2 && identical(head[1:2], charToRaw("MZ"))) {
    if (length(head) < 64) damaged("DOS header", 64)
    pe <- uint(head, 0x3C, 4)
    coff <- at(pe, 24)
    if (is.null(coff) || !identical(coff[1:4], as.raw(c(0x50, 0x45, 0, 0))))
      damaged("PE header", pe + 24)
    sections <- uint(coff, 6, 2)
    table_at <- pe + 24 + uint(coff, 20, 2)
    table <- at(table_at, 40 * sections)
    if (is.null(table)) damaged("section table", table_at + 40 * sections)
    for (k in seq_len(sections) - 1) {
      raw_size <- uint(table, 40 * k + 16, 4)
      raw_at <- uint(table, 40 * k + 20, 4)
      if (raw_size > 0 && raw_at + raw_size > size)
        damaged(paste("section", rawToChar(table[40 * k + 1:8][table[40 * k + 1:8] != as.raw(0)])),
                raw_at + raw_size)
    }
  }
  invisible(path)
}

# Load the module (a file path; by default kovra_default_path()) for every
# later call. Returns the path invisibly. A damaged or truncated file, and a
# library that lacks either routine, is refused and unloaded again (unless R had it loaded already), and the
# module in use, if any, stays in use.
kovra_load <- function(path = kovra_default_path()) {
  if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
    stop("kovra_load: path must be one file name (a character string)", call. = FALSE)
  if (!file.exists(path))
    stop("kovra_load: no module file at '", path, "'", call. = FALSE)
  full <- normalizePath(path)
  .kovra_check_library_file(full)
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
