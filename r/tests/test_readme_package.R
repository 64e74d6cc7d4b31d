# README.md's R snippet for the package (library(kovra)), run as printed
# against the installed package (R_LIBS names its library).
#   Rscript r/tests/test_readme_package.R <source tree>
args <- commandArgs(trailingOnly = TRUE)
source(file.path(args[1L], "r", "tests", "readme_snippet.R"))
tree <- tempfile("kovra-readme-")
dir.create(tree)
r <- snippet_output(args[1L], "r", tree)
unlink(tree, recursive = TRUE)
if (!identical(r$output, r$expected)) {
  cat(c("README snippet 'r' printed:", r$output, "expected:", r$expected), sep = "\n")
  cat("README snippet: 0 passed, 1 failed\n")
  quit(status = 1L)
}
cat("README snippet: 1 passed, 0 failed\n")
