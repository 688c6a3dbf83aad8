#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time, two at a time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 30 s, every target)
# Starts from the saved corpus in tests/fuzz/corpus/<target> (read only; new inputs go to a
# scratch folder), plus any folders named in PARVELIN_FUZZ_SEEDS (colon-separated, read only).
# Fails only when a target finds something (a crash, a sanitizer report, a leak, an input
# slower than the timeout, memory past the RSS limit); the input is left in
# build-fuzz/findings/<target>-*. Save it into the corpus once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}; shift || true
parallel=${PARVELIN_FUZZ_JOBS:-2}

scripts/install-deps.sh test
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DPARVELIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi
extra=()
IFS=: read -r -a extra <<< "${PARVELIN_FUZZ_SEEDS:-}"

findings=build-fuzz/findings
rm -rf "$findings"; mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp

# One target: its log in findings/<target>.log, its exit status in findings/<target>.rc.
fuzz_one() {
  local t=$1 scratch
  scratch=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$t/." "$scratch/" 2>/dev/null || true
  # -timeout: a JPEG XR decode may use its whole 10 s child-process allowance first.
  set +e
  build-fuzz/fuzz/fuzz_"$t" "$scratch" "${extra[@]}" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
      -max_len=262144 -artifact_prefix="$findings/$t-" -print_final_stats=1 >"$findings/$t.log" 2>&1
  echo $? >"$findings/$t.rc"
  rm -rf "$scratch"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "build-fuzz/fuzz/fuzz_$t" ]; then echo "no fuzz target $t" >&2; exit 2; fi
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/$t.log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$findings/$t.log")
  if [ "$(cat "$findings/$t.rc")" = 0 ]; then
    printf '%-14s %10s executions in %ss, peak %s MB\n' "$t" "${runs:-?}" "$seconds" "${rss:-?}"
  else
    status=1
    printf '%-14s FOUND A FAULT after %s executions; input saved as %s\n' "$t" "${runs:-?}" \
      "$(ls "$findings/$t"-* 2>/dev/null | tr '\n' ' ')"
    grep -E -A 30 "^==[0-9]+==ERROR|runtime error|ALARM|out-of-memory|deadly signal" "$findings/$t.log" | head -n 40
  fi
done
exit $status
