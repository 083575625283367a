# Sourced by the benchmark scripts: summary_row prints the line of one goal for the table that
# bench/run ends with (see summary_row.h, which the programs use).
# summary_row BENCHMARK OURS BASELINE RATIO RELATION GOAL   (RELATION: <=, <, >= or >)
summary_row() {
  awk -v name="$1" -v ours="$2" -v base="$3" -v ratio="$4" -v rel="$5" -v goal="$6" 'BEGIN {
    r = ratio + 0; g = goal + 0
    met = (rel == "<=" && r <= g) || (rel == "<" && r < g) || (rel == ">=" && r >= g) || (rel == ">" && r > g)
    printf "summary-row\t%s\t%s\t%s\t%.2f\t%s %s\t%s\n", name, ours, base, r, rel, goal, (met ? "yes" : "no")
  }'
}
