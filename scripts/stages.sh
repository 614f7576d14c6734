# Sourced by the test scripts: runs named stages, prints the time of each,
# and ends with a table of them all. Scripts that call one another share one
# record ($STAGE_LOG), so the table of a whole run lists the stages of the
# scripts it called; the script that started the record prints it.

if [ -z "${STAGE_LOG:-}" ]; then
  STAGE_LOG=$(mktemp)
  STAGE_OWNER=1
  STAGE_STARTED=$SECONDS
  export STAGE_LOG
fi
STAGE_STATUS=0

# stage NAME COMMAND...: runs COMMAND; a failure is recorded, not fatal.
stage() {
  local name=$1 start=$SECONDS result=ok
  shift
  echo "== $name"
  "$@" || { result=FAILED; STAGE_STATUS=1; }
  printf '== %s: %s in %ss\n' "$name" "$result" $((SECONDS - start))
  printf '%s\t%s\t%s\n' "$name" "$result" $((SECONDS - start)) >>"$STAGE_LOG"
}

stage_failed() { [ "$STAGE_STATUS" != 0 ]; }

# stage_passed NAME: whether a stage of that name has passed in this record.
stage_passed() { awk -F '\t' -v name="$1" '$1 == name && $2 == "ok" { found = 1 } END { exit !found }' "$STAGE_LOG"; }

# Prints the table when this script started the record; returns the status
# of this script's own stages.
stage_summary() {
  if [ -n "${STAGE_OWNER:-}" ]; then
    echo "== stages (seconds)"
    awk -F '\t' '{ printf "   %6d  %-7s %s\n", $3, $2, $1 }' "$STAGE_LOG"
    printf '   %6d  total (%s cores)\n' $((SECONDS - STAGE_STARTED)) "$(nproc)"
    rm -f "$STAGE_LOG"
  fi
  return "$STAGE_STATUS"
}
