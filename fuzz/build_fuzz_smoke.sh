#!/usr/bin/env bash
# Configures and builds the fuzz targets (clang, sanitizers on) in BUILD_DIR, through the project's compiler
# cache, so a second clone or a second run compiles almost nothing. The suite builds them once, before both
# smoke runs (run_fuzz_smoke.sh, run_ipc_fuzz_smoke.sh). Usage: build_fuzz_smoke.sh SOURCE_DIR BUILD_DIR [TARGET...]
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$2"
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_all fuzz_extension_frame)
mkdir -p "$build"
source "$src/scripts/ccache-env"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_FUZZ="-O1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARV_FUZZ=ON \
  -DTARV_BUILD_TESTS=OFF -DTARV_BUILD_BENCH=OFF -DTARV_BUILD_GUI=OFF "${CCACHE_LAUNCHER[@]}" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
args=()
for t in "${targets[@]}"; do args+=(--target "$t"); done
cmake --build "$build" "${args[@]}" -j "${TARV_BUILD_JOBS:-2}" >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
