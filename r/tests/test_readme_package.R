# The R snippets of README.md and docs/ for the package (library(kovra)), run as printed
# against the installed package (R_LIBS names its library): the session, the
# bootstrap, and the bootstrap over a socket cluster (whose workers find the
# package through the same R_LIBS).
#   Rscript r/tests/test_readme_package.R <source tree>
args <- commandArgs(trailingOnly = TRUE)
source(file.path(args[1L], "r", "tests", "readme_snippet.R"))
failed <- 0L
names <- c("r-quick", "r-test", "r", "r-bootstrap", "r-cluster")
for (name in names) {
  tree <- tempfile("kovra-readme-")
  dir.create(tree)
  r <- snippet_output(args[1L], name, tree)
  unlink(tree, recursive = TRUE)
  if (!identical(r$output, r$expected)) {
    cat(c(paste0("README snippet '", name, "' printed:"), r$output, "expected:", r$expected),
        sep = "\n")
    failed <- failed + 1L
  }
}
cat(sprintf("README snippets: %d passed, %d failed\n", length(names) - failed, failed))
if (failed > 0L) quit(status = 1L)
