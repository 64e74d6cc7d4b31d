# kovra_load(path) with what every installed package has at hand: its own
# object, whose registered routines teststat_ and generx_ it finds as it
# finds a module's, stats' object, which has neither, and copies of the
# package's object cut short. A module file itself is tested in
# r/tests/test_kovra.R of the source tree.

own <- getLoadedDLLs()[["kovra"]][["path"]]
m <- kovra_load(own)
expect_identical(m$teststat(c(1, 2, 3), c(1, 1, 1)), kovra_teststat(c(1, 2, 3), c(1, 1, 1)))
expect_identical(m$generx(c(1, 2, 3, 4), c(0.5, 0.25), c(10, 20, 30)), c(11, 21.75, 32.5))
expect_error(m$teststat(matrix("1", 2, 1), c(1, 1)),
             "^kovra_teststat: x must be a numeric matrix or vector; got a character matrix$")

stats_object <- getLoadedDLLs()[["stats"]][["path"]]
expect_error(kovra_load(stats_object),
             "^kovra_load: '.*' has no routine teststat_: it is not a KOVRA module$")
expect_true("stats" %in% names(getLoadedDLLs()))  # loaded before, so not unloaded
expect_error(kovra_load(""), "^kovra_load: no module given: give its path or set KOVRA_MODULE$")
expect_error(kovra_load(c("a.so", "b.so")), "^kovra_load: path must be one file name")
expect_error(kovra_load(file.path(tempdir(), "no-such-module.so")),
             "^kovra_load: no module file at '.*no-such-module.so'$")

if (Sys.info()[["sysname"]] == "Linux") {
  whole <- readBin(own, "raw", file.size(own))
  # (a forked worker of an earlier file may have taken the session's
  # temporary directory with it as it ended; check = TRUE makes it again)
  cut <- tempfile(fileext = ".so", tmpdir = tempdir(check = TRUE))
  for (size in c(3L, 40L, length(whole) %/% 2L)) {
    writeBin(whole[seq_len(size)], cut)
    expect_error(kovra_load(cut), sprintf(
      "^kovra_load: '.*' is damaged or truncated: its .* reaches byte [0-9]+ but the file has %d bytes$",
      size), info = sprintf("cut to %d bytes", size))
  }
  unlink(cut)
}
