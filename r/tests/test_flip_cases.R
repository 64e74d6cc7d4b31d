# The cases both bindings reproduce (tests/support/flip_cases.json, written
# by the Python binding's tests): for each, kovra_test with Rademacher
# multipliers gives the statistic, the replicates and the p-value as the same
# binary64 bit patterns, and the normal p-value to the file's tolerance (each
# host computes its own normal tail).
#   Rscript r/tests/test_flip_cases.R <source tree>
args <- commandArgs(trailingOnly = TRUE)
library(kovra)
fixture <- jsonlite::fromJSON(file.path(args[1L], "tests", "support", "flip_cases.json"),
                              simplifyVector = FALSE)
hex <- function(v) vapply(as.double(v), function(d)
  paste0("0x", paste(rev(as.character(writeBin(d, raw()))), collapse = "")), "")
failed <- 0L
for (case in fixture$cases) {
  x <- do.call(rbind, lapply(case$x, as.double))
  e <- as.double(unlist(case$e))
  alternative <- if (case$alternative == "two-sided") "two.sided" else case$alternative
  t <- kovra_test(x, e, B = case$B, seed = case$seed, alternative = alternative,
                  center = case$center)
  problems <- c(
    if (!identical(hex(t$statistic), case$statistic)) "statistic",
    if (!identical(hex(t$replicates), unlist(case$replicates))) "replicates",
    if (!identical(hex(t$p.value), case$pvalue)) "p-value",
    if (!(abs(t$p.value.normal - case$pvalue_normal) <=
          fixture$pvalue_normal_relative_tolerance * abs(case$pvalue_normal))) "normal p-value")
  if (length(problems)) {
    cat("case '", case$name, "': ", paste(problems, collapse = ", "), " differ\n", sep = "")
    failed <- failed + 1L
  }
}
cat(sprintf("shared cases: %d passed, %d failed\n", length(fixture$cases) - failed, failed))
if (failed > 0L || length(fixture$cases) == 0L) quit(status = 1L)
