# The medians of a bench's rounds: lines "row|rate|cpu" (cpu "-" when none), one per row and
# round, printed once per row in the order first seen. The caller sets line (the printf
# format of a row: name, rate, cpu text) and cpu (the format of the cpu figure).
BEGIN { FS = "|" }
{ n[$1]++; r[$1, n[$1]] = $2; c[$1, n[$1]] = $3; if (!($1 in seen)) { seen[$1]; order[++k] = $1 } }
function med(a, key, m,   i, j, t, v) {
  for (i = 1; i <= m; i++) v[i] = a[key, i] + 0
  for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
  return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
}
END {
  for (i = 1; i <= k; i++) {
    key = order[i]
    printf line, key, med(r, key, n[key]), (c[key, 1] == "-" ? "" : sprintf(cpu, med(c, key, n[key])))
  }
}
