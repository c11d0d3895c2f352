// node embed.mjs GLUE.mjs MODULE.wasm OUT.js
//
// Writes one ES module: Emscripten's loader (GLUE.mjs, whose default export
// makes the module) followed by the WebAssembly's bytes as base64, exported
// as `wasmBase64`. The package hands those bytes to the loader itself, so
// nothing is ever fetched: the module loads the same in Node, in browsers,
// in workers, from file:// and from a bundle.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

const [glue, wasm, out] = process.argv.slice(2);
if (!out) {
  process.stderr.write('usage: node embed.mjs GLUE.mjs MODULE.wasm OUT.js\n');
  process.exit(2);
}
// The loader names its .wasm beside itself with new URL(..., import.meta.url),
// which bundlers take for an asset to bring along; the bytes are handed over
// instead, so the name stays a plain string that nothing reads.
const wasmUrl = /new URL\("([^"]+\.wasm)",\s*import\.meta\.url\)\.toString\(\)/g;
const source = readFileSync(glue, 'utf8');
if ((source.match(wasmUrl) ?? []).length !== 1) fail(`${glue}: not one new URL(...wasm, import.meta.url) in the loader`);
const code = source.replace(wasmUrl, '"$1"');
const bytes = readFileSync(wasm);
WebAssembly.validate(bytes) || fail(`${wasm}: not a WebAssembly module`);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(
  out,
  '// Generated from the WebAssembly build of wasm/binding.cpp by wasm/embed.mjs; do not edit.\n' +
    code.trimEnd() +
    `\nexport const wasmBase64 =\n  '${bytes.toString('base64')}';\n`,
);

function fail(message) {
  process.stderr.write(`embed.mjs: ${message}\n`);
  process.exit(1);
}
