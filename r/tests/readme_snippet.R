# The documentation's R snippets, run as printed: the block after
# "<!-- kovra-snippet: NAME -->" in README.md or a page of docs/ (the marker
# stands once in one of them), written to a file and run by Rscript in a
# scratch folder; its "#>" lines are what it must print.
#   snippet_output(source_root, name, tree) -> list(output =, expected =)
# tree: the scratch folder, laid out by the caller like the source tree.
readme_snippet <- function(source_root, name) {
  pages <- c(file.path(source_root, "README.md"),
             sort(Sys.glob(file.path(source_root, "docs", "*.md"))))
  tag <- paste0("<!-- kovra-snippet: ", name, " -->")
  found <- NULL
  for (page in pages) {
    text <- readLines(page, warn = FALSE)
    marker <- grep(tag, text, fixed = TRUE)
    if (length(marker) == 0L) next
    if (length(marker) > 1L || !is.null(found))
      stop("'", tag, "' stands more than once in README.md and docs/")
    found <- list(text = text, marker = marker)
  }
  if (is.null(found)) stop("neither README.md nor docs/ has '", tag, "'")
  fences <- grep("^```", found$text)
  open <- fences[fences > found$marker][1L]
  close <- fences[fences > open][1L]
  found$text[(open + 1L):(close - 1L)]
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
