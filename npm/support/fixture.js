// Model and skin bytes of any shape, valid or not, for the package's tests
// and benchmark: the same bytes as the project's C++ builder
// (tests/support/fixture.cpp) makes for the same shape, which the tests
// check against the m2lk-fixture tool. Content that no rule touches is a
// deterministic pseudo-random pattern, so a byte that moves or changes where
// it should not is seen.

export const modelSignature = 0x3032444d; // "MD20" as stored
export const chunkedSignature = 0x3132444d; // "MD21"
export const cataVersion = 272;

// xorshift64 from 0x9E3779B97F4A7C15 * (seed + 1), 8 bytes a step, least
// significant first; the last size % 8 bytes are (i * 31 + seed) mod 256.
export function patternBytes(size, seed) {
  const words = new Uint32Array(Math.ceil(size / 8) * 2);
  const start = (0x9e3779b97f4a7c15n * BigInt(seed + 1)) & 0xffffffffffffffffn;
  let lo = Number(start & 0xffffffffn) >>> 0;
  let hi = Number(start >> 32n) >>> 0;
  const whole = Math.floor(size / 8);
  // The words are stored in the host's order, which every JavaScript engine
  // in use has as little-endian.
  if (new Uint8Array(new Uint32Array([1]).buffer)[0] !== 1) throw new Error('fixture: a little-endian host is assumed');
  for (let w = 0; w < whole; w++) {
    hi = (hi ^ ((hi << 13) | (lo >>> 19))) >>> 0;
    lo = (lo ^ (lo << 13)) >>> 0;
    lo = (lo ^ ((lo >>> 7) | (hi << 25))) >>> 0;
    hi = (hi ^ (hi >>> 7)) >>> 0;
    hi = (hi ^ ((hi << 17) | (lo >>> 15))) >>> 0;
    lo = (lo ^ (lo << 17)) >>> 0;
    words[2 * w] = lo;
    words[2 * w + 1] = hi;
  }
  const bytes = new Uint8Array(words.buffer, 0, size);
  for (let i = whole * 8; i < size; i++) bytes[i] = (Math.imul(i, 31) + seed) & 0xff;
  return bytes;
}

export function put16(b, at, v) {
  if (at + 2 > b.length) throw new RangeError(`put16 at ${at} beyond ${b.length} bytes`);
  b[at] = v & 0xff;
  b[at + 1] = (v >>> 8) & 0xff;
}
export function put32(b, at, v) {
  if (at + 4 > b.length) throw new RangeError(`put32 at ${at} beyond ${b.length} bytes`);
  new DataView(b.buffer, b.byteOffset, b.length).setUint32(at, v >>> 0, true);
}
export function get16(b, at) {
  return b[at] | (b[at + 1] << 8);
}
export function get32(b, at) {
  return new DataView(b.buffer, b.byteOffset, b.length).getUint32(at, true);
}

// A model shape: { size, cameraCount, cameraOffset, seed, signature, version }.
export function modelShape(fields = {}) {
  return { size: 304, cameraCount: 0, cameraOffset: 0, seed: 1, signature: modelSignature, version: cataVersion, ...fields };
}

// Pattern bytes with the signature, the version, the camera count and offset
// set (each as far as the size allows); nothing else is fixed.
export function buildModel(fields = {}) {
  const s = modelShape(fields);
  const b = patternBytes(s.size, s.seed);
  if (s.size >= 4) put32(b, 0, s.signature);
  if (s.size >= 8) put32(b, 4, s.version);
  if (s.size >= 0x118) {
    put32(b, 0x110, s.cameraCount);
    put32(b, 0x114, s.cameraOffset);
  }
  return b;
}

// A model of `size` bytes whose `cameras` cameras lie at the end of the file.
export function modelWithCamerasAtEnd(size, cameras, fields = {}) {
  return modelShape({ size, cameraCount: cameras, cameraOffset: size - cameras * 116, ...fields });
}

// A skin shape: { size, submeshCount, submeshOffset, textureUnitCount, seed }.
export function skinShape(fields = {}) {
  return { size: 48, submeshCount: 0, submeshOffset: 48, textureUnitCount: 0, seed: 2, ...fields };
}

export function buildSkin(fields = {}) {
  const s = skinShape(fields);
  const b = patternBytes(s.size, s.seed);
  if (s.size >= 0x28) {
    put32(b, 0x1c, s.submeshCount);
    put32(b, 0x20, s.submeshOffset);
    put32(b, 0x24, s.textureUnitCount);
  }
  return b;
}

// A well-formed skin: header, `gap` bytes, the records, `tail` bytes.
export function wellFormedSkin(submeshes, textureUnits, gap = 16, tail = 40, fields = {}) {
  const records = Math.max(submeshes, 0) * 48 + Math.max(textureUnits, 0) * 24;
  return skinShape({ size: 48 + gap + records + tail, submeshCount: submeshes, submeshOffset: 48 + gap, textureUnitCount: textureUnits, ...fields });
}
