# The soak's memory verdict. Reads samples "SECONDS RSS_KB", one a line, in time order; drops
# those taken before WARMUP seconds (default 60); fits a straight line (least squares) to
# the rest and to their last third (by time), and prints one line:
#
#   rss after warm-up: N samples over S s, FIRST -> LAST kB; slope A kB/h, last third B kB/h (fitted growth G kB)
#
# Exits 0 when the growth fitted over the last third is at most LIMIT kB (default 64: page
# granularity and the stacks of a relaunch in flight, not a trend), 1 when it is more, 2 when
# there are too few samples for a verdict (fewer than 3 in the last third).
#
#   awk -v warmup=60 -v limit=64 -f scripts/soak-slope.awk samples.txt
function fit(from, to,    i, n, mt, mr, stt, str) {
  n = to - from + 1
  mt = 0; mr = 0
  for (i = from; i <= to; i++) { mt += t[i]; mr += r[i] }
  mt /= n; mr /= n
  stt = 0; str = 0
  for (i = from; i <= to; i++) { stt += (t[i] - mt) * (t[i] - mt); str += (t[i] - mt) * (r[i] - mr) }
  return stt > 0 ? str / stt : 0
}
BEGIN {
  if (warmup == "") warmup = 60
  if (limit == "") limit = 64
  n = 0
}
NF >= 2 && $1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9]+$/ && $1 + 0 >= warmup + 0 {
  n++; t[n] = $1 + 0; r[n] = $2 + 0
}
END {
  # The last third by time: the samples taken at or after two thirds of the way.
  tail = n + 1
  if (n > 0) {
    cut = t[1] + (t[n] - t[1]) * 2 / 3
    for (i = 1; i <= n; i++) if (t[i] >= cut) { tail = i; break }
  }
  if (n - tail + 1 < 3) {
    printf "rss after warm-up: %d samples, too few for a slope (at least 3 in the last third)\n", n
    exit 2
  }
  all = fit(1, n)
  last = fit(tail, n)
  growth = last * (t[n] - t[tail])
  printf "rss after warm-up: %d samples over %d s, %d -> %d kB; slope %.0f kB/h, last third %.0f kB/h (fitted growth %.0f kB)\n", \
    n, t[n] - t[1], r[1], r[n], all * 3600, last * 3600, growth
  exit growth > limit + 0 ? 1 : 0
}
