# README.md's R snippets, run as printed: the block after
# "<!-- kovra-snippet: NAME -->", written to a file and run by Rscript in a
# scratch folder; its "#>" lines are what it must print.
#   snippet_output(source_root, name, tree) -> list(output =, expected =)
# tree: the scratch folder, laid out by the caller like the source tree.
readme_snippet <- function(source_root, name) {
  readme <- readLines(file.path(source_root, "README.md"), warn = FALSE)
  marker <- grep(paste0("<!-- kovra-snippet: ", name, " -->"), readme, fixed = TRUE)
  if (length(marker) != 1L) stop("README.md has no single '", name, "' snippet marker")
  fences <- grep("^```", readme)
  open <- fences[fences > marker][1L]
  close <- fences[fences > open][1L]
  readme[(open + 1L):(close - 1L)]
}

snippet_output <- function(source_root, name, tree) {
  snippet <- readme_snippet(source_root, name)
  writeLines(snippet, file.path(tree, "snippet.R"))
  old <- setwd(tree)
  on.exit(setwd(old))
  output <- system2(file.path(R.home("bin"), "Rscript"), "snippet.R", stdout = TRUE,
                    stderr = TRUE)
  list(output = output, expected = sub("^#> ?", "", grep("^#>", snippet, value = TRUE)))
}
