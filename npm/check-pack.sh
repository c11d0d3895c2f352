#!/usr/bin/env bash
# The package as a project gets it: npm pack (with the notices of the
# libraries its WebAssembly holds), the tarball installed into a
# scratch project, and examples/convert.mjs run there on a generated model
# and its skins; its outputs must be the native m2lk's, byte for byte.
# Takes the native build folder (with m2lk and m2lk-fixture) as its argument.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
native="$(cd "${1:?usage: check-pack.sh NATIVE_BUILD_DIR}" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

tarball="$(cd "$here" && npm pack --silent --pack-destination "$scratch")"
echo "-- $tarball: $(tar -tzf "$scratch/$tarball" | sort | tr '\n' ' ')"
# The WebAssembly holds zlib, bzip2 and nettle's MD5: the package carries
# their notices, as Debian's sources give them.
tar -xzf "$scratch/$tarball" -C "$scratch" package/dist/THIRD-PARTY.txt \
  || { echo "$tarball: no dist/THIRD-PARTY.txt" >&2; exit 1; }
"$here/../.ci/check-notices.py" text "$scratch/package/dist/THIRD-PARTY.txt"
mkdir "$scratch/project" "$scratch/native"
cd "$scratch/project"
npm init -y >/dev/null
npm install --no-audit --no-fund --offline "$scratch/$tarball" >/dev/null
cp "$here/examples/convert.mjs" .

# A model with cameras and three skins, converted by both.
"$native/m2lk-fixture" wolf.m2 $((256 * 1024)) 8 3 $((64 * 1024))
cp wolf.m2 wolf0?.skin "$scratch/native/"
node convert.mjs wolf.m2
(cd "$scratch/native" && "$native/m2lk" wolf.m2)
for f in wolf.m2_lk wolf00.skin_lk wolf01.skin_lk wolf02.skin_lk; do
  cmp "$f" "$scratch/native/$f"
done
[ ! -e wolf03.skin_lk ]
echo "-- the installed package converts as the native m2lk does"
