# Turns the Unicode Character Database into the two small tables the core
# needs, as C++ source:
#   kPrintable      ranges of printable code points: general categories L, M,
#                   N, P and S (ASCII's blank is added by the code);
#   kSimpleFold     simple case folding (status C and S) as pairs.
# Usage: awk -f unicode-tables.awk UnicodeData.txt CaseFolding.txt > out.inc
BEGIN { FS = ";"; n = 0; lo = -1 }

function hex(s,    i, c, v) {
  v = 0
  s = toupper(s)
  for (i = 1; i <= length(s); i++) {
    c = index("0123456789ABCDEF", substr(s, i, 1)) - 1
    v = v * 16 + c
  }
  return v
}

function add(first, last) {
  # Extends the open range when it continues it.
  if (lo >= 0 && first == hi + 1) { hi = last; return }
  if (lo >= 0) { rlo[n] = lo; rhi[n] = hi; n++ }
  lo = first; hi = last
}

FILENAME == ARGV[1] {
  cp = hex($1)
  cat = substr($3, 1, 1)
  printable = (cat == "L" || cat == "M" || cat == "N" || cat == "P" || cat == "S")
  if ($2 ~ /, First>$/) { pendingFirst = cp; next }
  first = ($2 ~ /, Last>$/) ? pendingFirst : cp
  if (printable) add(first, cp)
  next
}

FILENAME == ARGV[2] && $0 !~ /^#/ && NF >= 3 {
  status = $2; gsub(/ /, "", status)
  if (status == "C" || status == "S") {
    from = $1; to = $3; gsub(/ /, "", from); gsub(/ /, "", to)
    folds[nf++] = sprintf("{0x%s, 0x%s}", from, to)
  }
}

END {
  if (lo >= 0) { rlo[n] = lo; rhi[n] = hi; n++ }
  print "// Generated from the Unicode Character Database by cmake/unicode-tables.awk."
  print "inline constexpr CodeRange kPrintable[] = {"
  for (i = 0; i < n; i++) printf("    {0x%X, 0x%X},\n", rlo[i], rhi[i])
  print "};"
  print "inline constexpr CodeMapping kSimpleFold[] = {"
  for (i = 0; i < nf; i++) print "    " folds[i] ","
  print "};"
}
