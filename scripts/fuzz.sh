#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 30 s, every target)
# Starts from the saved corpus in tests/fuzz/corpus/<target> (read only; new inputs go to a
# scratch folder) and stops at the first crash, leak or hang, leaving the input that caused
# it in build-fuzz/findings/. Save such an input into the corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}; shift || true

scripts/install-deps.sh test
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DPARVELIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi
mkdir -p build-fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$t/." "$scratch/" 2>/dev/null || true
  echo "== fuzz_$t for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_$t "$scratch" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
        -max_len=262144 -artifact_prefix=build-fuzz/findings/"$t"- -print_final_stats=1 2>build-fuzz/findings/$t.log; then
    status=1
    tail -n 40 build-fuzz/findings/$t.log
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" build-fuzz/findings/$t.log | tr '\n' ' '; echo
  fi
  rm -rf "$scratch"
done
exit $status
