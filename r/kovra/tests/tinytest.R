# R CMD check runs the package's tinytest suite (inst/tinytest) from here.
if (requireNamespace("tinytest", quietly = TRUE)) tinytest::test_package("kovra")
