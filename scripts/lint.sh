#!/usr/bin/env bash
# Clang's thread-safety analysis over every source a clang build compiles: `scripts/lint.sh [build
# dir] [jobs]`. Configures (does not build) the clang build of the fuzz targets and benchmarks for
# its compile commands, then checks each of its translation units (the libraries' unity batches and
# the sources compiled alone, the console's entry point, every fuzz target and benchmark; `make run`
# builds the benchmarks, so one that no longer compiles must fail here) with -fsyntax-only
# -Wthread-safety, every finding an error. So a source clang cannot compile fails here too, not
# only in `make fuzz`. Exits non-zero on any finding or compile error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/lint}
jobs=${2:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_TESTS=OFF \
  -DQEL_FUZZ=ON -DQEL_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# One line per translation unit: the directory to run in, then the compile command with the output
# and the code generation left out and the analysis added. The BLAKE3 sources are Debian's, not ours.
python3 - "$build" >"$build/lint_commands" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1] + "/compile_commands.json")):
    args = shlex.split(e["command"])
    out = args[args.index("-o") + 1] if "-o" in args else ""
    ours = out.startswith(("CMakeFiles/qel_", "drox/CMakeFiles/", "fuzz/CMakeFiles/", "bench/CMakeFiles/"))
    if not ours or out.startswith("CMakeFiles/qel_blake3") or not e["file"].endswith(".cpp"):
        continue
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        keep.append(a)
    cmd = ["clang++-14"] + keep + ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
                                    "-ferror-limit=0", e["file"]]
    print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(a) for a in cmd))
PY

count=$(wc -l <"$build/lint_commands")
echo "lint: $count translation units, $jobs at a time"
[ "$count" -gt 0 ] || { echo "lint: no sources in $build/compile_commands.json" >&2; exit 1; }
if ! xargs -a "$build/lint_commands" -d '\n' -P "$jobs" -I{} sh -c {}; then
  echo "lint: thread-safety findings above" >&2
  exit 1
fi
echo "lint: clean"
