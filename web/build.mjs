// Builds the page into one self-contained HTML file, dist/m2lk.html: the
// worker (with the m2lk package and its WebAssembly inside) is bundled into
// a string that the page starts from a Blob URL, the page's script and style
// are inlined, and a Content-Security-Policy that names their hashes lets
// nothing else run and no connection be made.
//
//   node build.mjs [--out FILE]
import {build} from 'esbuild';
import {createHash} from 'node:crypto';
import {createRequire} from 'node:module';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outArg = process.argv.indexOf('--out');
const out = outArg > 0 ? process.argv[outArg + 1] : join(here, 'dist', 'm2lk.html');

const common = {bundle: true, write: false, minify: true, platform: 'browser', target: 'chrome100', legalComments: 'inline', logLevel: 'warning'};

// The package's loader names its .wasm beside itself (import.meta.url), which
// a bundle in a Blob URL has no use for: the package hands the loader its
// embedded bytes, and nothing is fetched. Any absolute URL serves as the base.
const worker = await build({
  ...common,
  entryPoints: [join(here, 'src', 'worker.js')],
  format: 'iife',
  define: {'import.meta.url': '"file:///m2lk/"'},
});
const workerSource = worker.outputFiles[0].text;

const page = await build({
  ...common,
  entryPoints: [join(here, 'src', 'page.js')],
  format: 'iife',
  plugins: [
    {
      name: 'worker-source',
      setup(b) {
        b.onResolve({filter: /^worker-source$/}, () => ({path: 'worker-source', namespace: 'worker-source'}));
        b.onLoad({filter: /.*/, namespace: 'worker-source'}, () => ({contents: workerSource, loader: 'text'}));
      },
    },
  ],
});
const script = page.outputFiles[0].text;
const style = readFileSync(join(here, 'src', 'page.css'), 'utf8');
// Inlined text must not close its own element early.
for (const [name, text, tag] of [['script', script, '</script'], ['style', style, '</style']]) {
  if (text.toLowerCase().includes(tag)) throw new Error(`the inlined ${name} contains ${tag}`);
}

const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
// Nothing is fetched, framed, posted or connected to: the page's own script
// and style alone, its worker from a Blob URL, and WebAssembly compiled
// from bytes it holds.
const csp = [
  "default-src 'none'",
  `script-src ${hash(script)} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  'worker-src blob:',
  "connect-src 'none'",
  "img-src 'none'",
  "font-src 'none'",
  "media-src 'none'",
  "object-src 'none'",
  "frame-src 'none'",
  "manifest-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join('; ');

// The licences, in a section that the page itself holds: m2lk's own, and the
// notices of the libraries its WebAssembly holds (zlib, bzip2, nettle's MD5)
// with the LGPL's and GPL's texts, as the npm package that the page bundles
// carries them (its build makes dist/THIRD-PARTY.txt from Debian's sources).
const packageDir = dirname(createRequire(import.meta.url).resolve('m2lk/package.json'));
const notices = ['LICENSE', join('dist', 'THIRD-PARTY.txt')].map((f) => {
  try {
    return readFileSync(join(packageDir, f), 'utf8');
  } catch (e) {
    throw new Error(`${join(packageDir, f)}: ${e.code}; build the npm package first (cmake --workflow --preset wasm)`);
  }
});
const escape = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const licences = notices.map(escape).join('\n');

const template = readFileSync(join(here, 'src', 'page.html'), 'utf8');
const html = template
  .replace('__LICENCES__', () => licences)
  .replace('__CSP__', () => csp)
  .replace('__STYLE__', () => style)
  .replace('__SCRIPT__', () => script);
mkdirSync(dirname(out), {recursive: true});
writeFileSync(out, html);
console.log(`${out}: ${(html.length / 1024).toFixed(0)} KiB`);
