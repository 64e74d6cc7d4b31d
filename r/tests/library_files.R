# The R package's file check over the damaged and foreign files of
# tests/support/library_corpus.py: one line per file, its name and the
# problem the check reports (empty for a file it passes), for
# python/tests/test_library_files.py to compare with the manifest and with
# the Python binding's; then, for the files this system loads, the message
# of kovra_load() itself.
#   Rscript r/tests/library_files.R <source tree> <corpus directory>
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(kovra))
check_library_file <- kovra:::.kovra_check_library_file
corpus <- args[2L]
manifest <- utils::read.delim(file.path(corpus, "manifest.tsv"), header = FALSE, quote = "",
                              colClasses = "character", na.strings = character(0),
                              col.names = c("name", "host", "problem"))
for (i in seq_len(nrow(manifest))) {
  path <- file.path(corpus, manifest$name[i])
  problem <- tryCatch({
    check_library_file(path, manifest$host[i])
    ""
  }, kovra_library_file_error = function(e) e$problem)
  loaded <- if (manifest$host[i] == "ELF" && nzchar(problem))
    tryCatch({ kovra_load(path); "<loaded>" }, error = conditionMessage) else ""
  cat(manifest$name[i], "\t", problem, "\t", loaded, "\n", sep = "")
}
