// Packs outputs into one zip, streaming: each Blob is read in chunks and
// stored as it is (models and skins are mostly float data and pack poorly,
// so storing keeps a large zip as fast as a copy). The zip is a Blob made of
// parts, so no single buffer holds all of it.
import {Zip, ZipPassThrough} from 'fflate';

// Without ZIP64 (which fflate does not write), offsets and sizes are 32-bit,
// and the entry count 16-bit, with 0xffff the mark of a ZIP64 count.
const zipLimit = 0xffffffff;
const entryLimit = 0xfffe;
const partBytes = 64 * 1024 * 1024;

/**
 * @param {{name: string, blob: Blob}[]} entries  names with "/" between folders
 * @returns {Promise<Blob>}
 */
export async function zipBlobs(entries) {
  if (entries.length > entryLimit) {
    throw new Error(
      `the outputs are ${entries.length.toLocaleString('en')} files, more than a zip of this page holds ` +
        `(${entryLimit.toLocaleString('en')} files); convert fewer files at once, or write into a folder instead`,
    );
  }
  const overhead = entries.reduce((sum, e) => sum + 2 * (46 + new TextEncoder().encode(e.name).length), 22);
  const total = entries.reduce((sum, e) => sum + e.blob.size, overhead);
  if (total > zipLimit) {
    throw new Error(
      `the outputs come to ${(total / 2 ** 30).toFixed(1)} GiB, more than a zip of this page holds (4 GiB); ` +
        'convert fewer files at once, or write into a folder instead',
    );
  }
  const parts = [];
  let pending = [];
  let pendingBytes = 0;
  let failure = null;
  const zip = new Zip((error, chunk) => {
    if (error) {
      failure = error;
      return;
    }
    pending.push(chunk);
    pendingBytes += chunk.byteLength;
    if (pendingBytes >= partBytes) {
      parts.push(new Blob(pending));
      pending = [];
      pendingBytes = 0;
    }
  });
  for (const {name, blob} of entries) {
    const file = new ZipPassThrough(name);
    zip.add(file);
    const reader = blob.stream().getReader();
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      file.push(value, false);
    }
    file.push(new Uint8Array(0), true);
    if (failure) throw failure;
  }
  zip.end();
  if (failure) throw failure;
  parts.push(new Blob(pending));
  return new Blob(parts, {type: 'application/zip'});
}
