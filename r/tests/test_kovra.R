# Tests of the package's kovra_load(path), a module loaded by its path,
# against the built module (named by $KOVRA_MODULE), with the installed
# package (R_LIBS). The argument checks it shares with the package's own
# functions are tested with the package (r/kovra/inst/tinytest); here:
# loading, the file checks, the module's results through it, and docs/r.md's
# snippet.
#   Rscript r/tests/test_kovra.R <source tree>
# Results are compared as bits (the bytes of writeBin), never with ==, which
# calls -0 and +0 equal and NaN unequal to itself.

args <- commandArgs(trailingOnly = TRUE)
source_root <- if (length(args)) args[1L] else "."
module <- Sys.getenv("KOVRA_MODULE")
if (!nzchar(module)) stop("KOVRA_MODULE must name the built module")
suppressPackageStartupMessages(library(kovra))
source(file.path(source_root, "r", "tests", "readme_snippet.R"))
source(file.path(source_root, "r", "tests", "checks.R"))
m <- kovra_load(module)
kovra_teststat <- m$teststat
kovra_generx <- m$generx
check_library_file <- kovra:::.kovra_check_library_file

# Run code; an error in it is a failure of that check, not of the whole file.
run <- function(name, code) {
  tryCatch(code, error = function(e) check(name, FALSE, conditionMessage(e)))
}
check_error <- function(name, expr, pattern) {
  msg <- tryCatch({ force(expr); "<no error>" }, error = function(e) conditionMessage(e))
  check(name, grepl(pattern, msg, perl = TRUE), paste0("message: ", msg))
}
## The module's results through the loader, with the shared checks in front.
run("results", {
  check_bits("teststat 11/7", kovra_teststat(c(1, 2, 3), c(1, 1, 1)), "3ff9249249249249")
  check_bits("teststat one row: the default NaN", kovra_teststat(5, 1), "fff8000000000000")
  check_bits("generx worked window", kovra_generx(c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30)),
             hex(c(11, 21.75, 32.5)))
  # the rounded product cancels the base to +0; a fused multiply-add leaves 2^-104
  check_bits("generx product rounded before add",
             kovra_generx(1 + 2^-52, 1 + 2^-52, -(1 + 2^-51)), "0000000000000000")
  check_error("the shared checks: a character matrix named by its storage type",
              kovra_teststat(matrix("1", 2, 1), c(1, 1)),
              "^kovra_teststat: x must be a numeric matrix or vector; got a character matrix$")
  check_error("the shared checks: logical weights refused",
              kovra_generx(c(1, 2), c(TRUE, FALSE), 1),
              "^kovra_generx: w must be a numeric vector; got logical \\(TRUE/FALSE is refused")
})

## Loading.
stats_so <- getLoadedDLLs()[["stats"]][["path"]]
run("load errors", {
  check_error("load a missing file", kovra_load(file.path(tempdir(), "no-such-module.so")),
              "^kovra_load: no module file at '.*no-such-module.so'$")
  check_error("load without a path string", kovra_load(1),
              "^kovra_load: path must be one file name")
  check_error("load a library without the routines", kovra_load(stats_so),
              "^kovra_load: '.*stats\\.so' has no routine teststat_: it is not a KOVRA module$")
})
run("a refused load changes nothing", {
  check("the module loaded before is still the one in hand", identical(m$path, module))
  check_bits("and it still computes", kovra_teststat(c(2, 3), c(1, -1)), "bff0000000000000")
  check("a library R had loaded stays loaded", "stats" %in% names(getLoadedDLLs()))
})
run("a refused load unloads what it loaded", {
  # tools' object: present in every R, and not loaded by Rscript until used
  tools_so <- system.file("libs", paste0("tools", .Platform$dynlib.ext), package = "tools")
  check("tools' object exists and is not loaded yet",
        nzchar(tools_so) && !"tools" %in% names(getLoadedDLLs()))
  check_error("load tools' object", kovra_load(tools_so), "has no routine teststat_")
  check("tools' object unloaded again", !"tools" %in% names(getLoadedDLLs()))
})
run("no path and no KOVRA_MODULE: what to do", {
  Sys.unsetenv("KOVRA_MODULE")
  check_error("kovra_load()", kovra_load(),
              "^kovra_load: no module given: give its path or set KOVRA_MODULE$")
  Sys.setenv(KOVRA_MODULE = module)
})
run("a truncated module is an error, never SIGBUS", {
  whole <- readBin(module, "raw", file.size(module))
  copy <- tempfile(fileext = ".so")
  for (size in c(20, 2000, 20000, 60000, length(whole) %/% 2, length(whole) - 1)) {
    writeBin(whole[seq_len(size)], copy)
    check_error(sprintf("load the module cut to %d bytes", size), kovra_load(copy),
                sprintf("^kovra_load: '.*' is damaged or truncated: its .* reaches byte [0-9]+ but the file has %d bytes$",
                        size))
  }
  unlink(copy)
  check_bits("the module loaded before still computes", kovra_teststat(c(2, 3), c(1, -1)),
             "bff0000000000000")
  check("a sound module passes the check", identical(check_library_file(module), module))
})
run("a PE file shorter than its section table says", {
  dll <- tempfile(fileext = ".dll")
  dos <- raw(64); dos[1:2] <- charToRaw("MZ"); dos[0x3C + 1] <- as.raw(64)
  le <- function(v, width) as.raw((v %/% 256^(0:(width - 1))) %% 256)
  coff <- c(charToRaw("PE"), raw(2), le(0x8664, 2), le(1, 2), raw(12), le(0, 2), le(0x2022, 2))
  section <- c(charToRaw(".text"), raw(3), le(4096, 4), le(4096, 4), le(4096, 4), le(512, 4),
               raw(16))
  body <- c(dos, coff, section)
  writeBin(c(body, raw(512 - length(body) + 100)), dll)
  check_error("a section past the end", check_library_file(dll, host = "PE"),
              "its section \\.text reaches byte 4608 but the file has 612 bytes$")
  unlink(dll)
})
run("a bare name is found as the loader finds it, and checked", {
  whole <- readBin(module, "raw", file.size(module))
  dir_with <- function(content) {
    dir <- tempfile("kovra-dir-")
    dir.create(dir)
    writeBin(content, file.path(dir, "libkovra.so.1"))
    dir
  }
  cut <- dir_with(whole[seq_len(length(whole) %/% 2)])
  aarch64 <- whole
  aarch64[19:20] <- as.raw(c(183, 0))  # e_machine
  foreign <- dir_with(aarch64)
  sound <- dir_with(whole)
  load_bare <- function(dirs)
    suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(paste0(
      "library(kovra); ",
      "r <- tryCatch(kovra_load('libkovra.so.1')$teststat(c(1, 2, 3), c(1, 1, 1)), ",
      "error = conditionMessage); cat(r, '\\n')"))),
      stdout = TRUE, stderr = TRUE, env = paste0("LD_LIBRARY_PATH=", paste(dirs, collapse = ":"))))
  out <- load_bare(cut)
  check("a truncated file on LD_LIBRARY_PATH: refused, naming it", any(grepl(sprintf(
    "^kovra_load: '%s' is damaged or truncated: its .* but the file has %d bytes",
    file.path(cut, "libkovra.so.1"), length(whole) %/% 2), out)), paste(out, collapse = "\n"))
  out <- load_bare(foreign)
  check("only a file for another machine: named with its machine", any(grepl(sprintf(
    "^kovra_load: 'libkovra.so.1' is found by the loader's search only as %s, which is an ELF file for AArch64",
    file.path(foreign, "libkovra.so.1")), out, fixed = FALSE)), paste(out, collapse = "\n"))
  out <- load_bare(c(foreign, sound))
  check("passed over for the sound one after it", any(grepl("^1\\.571429 ", out)),
        paste(out, collapse = "\n"))
  unlink(c(cut, foreign, sound), recursive = TRUE)
})
run("default path from KOVRA_MODULE", {
  d <- kovra_load()
  check("its path is KOVRA_MODULE", identical(d$path, module))
  check_bits("and it computes", d$teststat(c(1, 2, 3), c(1, 1, 1)), "3ff9249249249249")
  check("it prints its path", identical(capture.output(print(d)), paste0(
    "KOVRA module ", module, ": $teststat(x, e), $generx(z, w, base)")))
})

## docs/r.md's kovra_load snippet, run as printed in a tree laid out like
## the source tree after `cmake --workflow --preset test`.
run("documented snippet", {
  tree <- tempfile("kovra-readme-")
  dir.create(file.path(tree, "build", "default", "src"), recursive = TRUE)
  file.symlink(normalizePath(module), file.path(tree, "build", "default", "src", "libkovra.so"))
  Sys.unsetenv("KOVRA_MODULE")
  r <- snippet_output(source_root, "r-by-hand", tree)
  Sys.setenv(KOVRA_MODULE = module)
  unlink(tree, recursive = TRUE)
  check("documented snippet prints its #> lines", identical(r$output, r$expected),
        paste(c("got:", r$output, "expected:", r$expected), collapse = "\n"))
})

finish("R kovra_load")
