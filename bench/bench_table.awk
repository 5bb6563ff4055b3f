# The closing table of ./run bench (bench/run_benchmarks.sh): from each benchmark's
# output, its scenario headings and every figure row, each row with a target
# judged met or not met, and every other row said for what it is.
#
#   awk -f bench_table.awk OUTPUT.txt...   (a file per benchmark, named after it)
function num(s) { gsub(/,/, "", s); sub(/[x%]$/, "", s); return s + 0 }
# The row's measured value: its first field that is a number.
function value(row,    n, f, i) {
  n = split(row, f, /[ \t]+/)
  for (i = 1; i <= n; i++) if (f[i] ~ /^-?[0-9][0-9,]*(\.[0-9]+)?[x%]?$/) return f[i]
  return ""
}
# The number right after `word` in the row, or "" when there is none.
function after(row, word,    rest) {
  if (!match(row, word "[ :]*(>= *|<= *)?-?[0-9][0-9,]*(\\.[0-9]+)?")) return ""
  rest = substr(row, RSTART, RLENGTH)
  sub(/^[^0-9-]*/, "", rest)
  return rest
}
function verdict(row,    v, t) {
  if (row ~ /(^|[ :])(not )?met$/) return ""  # judged by the benchmark itself
  if (row ~ /lower bound/) return "a lower bound: no target of its own"
  if (row ~ /no target/) return "a figure: no target"
  if (row ~ /^baseline/) return "a baseline: no target of its own"
  if (row ~ /BELOW TARGET|FAILED|DIFFERS/) return "NOT MET"
  if (row ~ /[ \t]ok([ \t]|$)/) return "met"
  if (row ~ /^budget:/) return "the target of the rows below"
  if (row ~ /test pieces hold the endpoint/) return "by design: test pieces hold the endpoint"
  if (row ~ /byte-identical|none lost or changed/) return "met"
  v = value(row)
  if (row ~ /target yes/) return row ~ /[ \t]yes[ \t]/ && row !~ /[ \t]no[ \t]/ ? "met" : "NOT MET"
  if (v == "") return ""
  if (row ~ /target: a few %/) return num(v) < 10 ? "met (a few %: under 10 %)" : "NOT MET (a few %: under 10 %)"
  if ((t = after(row, "target >=")) != "") return num(v) >= num(t) ? "met" : "NOT MET"
  if ((t = after(row, "target <=")) != "") return num(v) <= num(t) ? "met" : "NOT MET"
  # A bare "target N": a figure to reach (a rate), or exactly 0 (losses, errors).
  if ((t = after(row, "target: the device's")) != "" || (t = after(row, "target")) != "") {
    if (num(t) == 0) return num(v) == 0 ? "met" : "NOT MET"
    return num(v) >= 0.99 * num(t) ? "met" : "NOT MET"
  }
  # A share of a capacity: "24 of 96 bytes", "3 of 19 a frame can carry".
  if (match(row, /-?[0-9][0-9,.]* of [0-9,]+ (bytes|a frame)/)) {
    split(substr(row, RSTART, RLENGTH), part, / of /)
    return num(part[1]) <= num(part[2]) ? "met" : "NOT MET"
  }
  if ((t = after(row, "budget")) != "") return num(v) <= num(t) ? "met" : "NOT MET"
  # A share of the budget above (one buffer time): the handler must end within it.
  if (match(row, /-?[0-9][0-9.]* % of the budget/)) return num(substr(row, RSTART)) <= 100 ? "met (within the budget)" : "NOT MET (over the budget)"
  return ""
}
function emit(text, row, indent,    v) {
  if (heading != "") { printf "%-20s %s\n", bench, heading; heading = "" }
  v = verdict(row)
  # Every row shown says what it is: a figure without a target says so too.
  if (v == "" && indent != "" && row !~ /(^|[ :])(not )?met$/) v = "a figure: no target"
  printf "%-20s %s%s%s\n", bench, indent, text, v == "" ? "" : "   -> " v
}
FNR == 1 { bench = FILENAME; sub(/.*\//, "", bench); sub(/\.txt$/, "", bench); heading = ""; open = "" }
{
  line = $0
  # A row continued on the next line (an open parenthesis) is taken whole.
  if (open != "") { sub(/^[ \t]+/, " ", line); line = open line; open = "" }
  if (gsub(/\(/, "(", line) > gsub(/\)/, ")", line)) { open = line; next }
  text = line; sub(/^[ \t]+/, "", text)
  row = text; gsub(/[ \t]+/, " ", row)
  if (row == "" || row ~ /^\.\.\. /) next
  if (line !~ /^[ \t]/) {
    # A scenario's heading, shown above its rows; one that gives a target gives
    # it for them. A heading with figures of its own (bulk OUT: ...) is a row.
    heading = ""
    if (row ~ /target/) { printf "%-20s %s   -> the target of the rows below\n", bench, text; next }
    if (row ~ /ceiling|FAILED/) { emit(text, row, ""); next }
    heading = text
    next
  }
  if (row ~ /target|budget|ceiling|baseline|[0-9] of [0-9,]+ (bytes|a frame)|real time|[ \t]ok([ \t]|$)|BELOW TARGET|FAILED|DIFFERS|byte-identical|lost|lower bound/)
    emit(text, row, "  ")
}
