# What the host scripts share: the time of one call of f, in seconds, and
# the fastest of several, in ms, after one call that is not timed (it loads
# the libraries and warms the caches). Sys.time, not system.time: its
# microseconds resolve the small calls, and no gc() runs between the calls.
seconds <- function(f) {
  started <- Sys.time()
  f()
  as.double(Sys.time()) - as.double(started)
}
fastest <- function(f, runs = 9) {
  f()
  min(vapply(seq_len(runs), function(i) seconds(f), 0)) * 1e3
}
