// Where the page's outputs go, in two layers:
//  - a sink takes bytes in order: a file the person picked (a
//    FileSystemWritableFileStream, written as the run goes, so no output is
//    held once it is written), or a Blob made of the parts, offered as a
//    download (the parts are the outputs' own Blobs, so the Blob copies
//    nothing);
//  - a writer lays the outputs out over a sink: one output as itself, or
//    several in a zip.
// A writer has add(name, data, size, crc) and finish(); a sink has
// write(data), close() and abort(), where data is a Uint8Array or a Blob
// (a copy's File, or a large output made of slices of its input, which the
// browser copies without the page reading it). Another archive format is
// one more writer over the same sinks: the patch archive (an MPQ, laid out
// by the m2lk package from the names and sizes alone) is one.
import {archiveLayout, writeArchiveTo} from 'm2lk';

// CRC-32 (the zip one, reflected 0xedb88320), sixteen bytes a step, read
// as four 32-bit words where the machine is little-endian (every one a
// browser runs on in practice; else a byte at a time).
const crcTables = (() => {
  const t = new Int32Array(16 * 256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    for (let k = 1; k < 16; k++) t[k * 256 + n] = (t[(k - 1) * 256 + n] >>> 8) ^ t[t[(k - 1) * 256 + n] & 0xff];
  }
  return t;
})();
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** The CRC-32 of `bytes`, continuing from `crc` (0 to start). */
export function crc32(bytes, crc = 0) {
  const t = crcTables;
  let c = ~crc;
  let i = 0;
  const n = bytes.length;
  if (littleEndian) {
    // Byte by byte to a 4-byte boundary, then 16 bytes a step.
    for (const head = Math.min(n, (4 - (bytes.byteOffset & 3)) & 3); i < head; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    const w = new Int32Array(bytes.buffer, bytes.byteOffset + i, ((n - i) >>> 4) * 4);
    for (let k = 0; k < w.length; k += 4) {
      const a = c ^ w[k];
      const b = w[k + 1];
      const d = w[k + 2];
      const e = w[k + 3];
      c =
        t[3840 + (a & 0xff)] ^ t[3584 + ((a >>> 8) & 0xff)] ^ t[3328 + ((a >>> 16) & 0xff)] ^ t[3072 + (a >>> 24)] ^
        t[2816 + (b & 0xff)] ^ t[2560 + ((b >>> 8) & 0xff)] ^ t[2304 + ((b >>> 16) & 0xff)] ^ t[2048 + (b >>> 24)] ^
        t[1792 + (d & 0xff)] ^ t[1536 + ((d >>> 8) & 0xff)] ^ t[1280 + ((d >>> 16) & 0xff)] ^ t[1024 + (d >>> 24)] ^
        t[768 + (e & 0xff)] ^ t[512 + ((e >>> 8) & 0xff)] ^ t[256 + ((e >>> 16) & 0xff)] ^ t[e >>> 24];
    }
    i += w.length * 4;
  }
  for (; i < n; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

// Zip records. Entries are stored (models and skins are mostly float data
// and pack poorly, so storing keeps a large zip as fast as a copy), named in
// UTF-8 (flag bit 11) and marked as made on Unix with mode 0644, so that
// every unzip gives the right names and a plain file. An entry is under
// 4 GiB (the browser reads no larger file); offsets past 4 GiB and counts
// past 65,534 take ZIP64 records, so a zip holds as much as the disk does.
const utf8Flag = 0x0800;
const madeOnUnix = 3 << 8;
const unixFile = (0o100644 << 16) >>> 0;
const max32 = 0xffffffff;
const max16 = 0xffff;

const encoder = new TextEncoder();
/** The name of each output in the zip, as bytes. */
export const zipName = (name) => encoder.encode(name);

/** The length of zipName(name), counted without making the bytes. */
export function zipNameLength(name) {
  if (/^[\x00-\x7f]*$/.test(name)) return name.length;
  let bytes = 0;
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < name.length && (name.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4; // a character past U+FFFF, as its pair of units
      i += 1;
    } else bytes += 3; // a unit of its own (an unpaired surrogate is U+FFFD)
  }
  return bytes;
}

/** The size of a zip of entries {nameBytes, size}, exactly as zipWriter lays it out. */
export function zipSize(entries) {
  let offset = 0;
  let central = 0;
  for (const {nameBytes, size} of entries) {
    central += 46 + nameBytes + (offset >= max32 ? 12 : 0);
    offset += 30 + nameBytes + size;
  }
  const zip64 = entries.length > max16 - 1 || offset >= max32 || central >= max32;
  return offset + central + (zip64 ? 56 + 20 : 0) + 22;
}

// DOS time and date of a moment, in local time as zip readers show it.
function dosTime(date) {
  const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
  const day = ((Math.max(date.getFullYear(), 1980) - 1980) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
  return {time, day};
}

/**
 * A zip over `sink`. add() writes an entry's local header and its data
 * (a sink's data, see writePieces, of `size` bytes with CRC-32 `crc`); finish()
 * writes the central directory and closes the sink, and returns what close()
 * returned.
 */
export function zipWriter(sink, when = new Date()) {
  const {time, day} = dosTime(when);
  const central = [];
  let offset = 0;
  return {
    async add(name, data, size, crc) {
      const nameBytes = zipName(name);
      const head = new Uint8Array(30 + nameBytes.length);
      const v = new DataView(head.buffer);
      v.setUint32(0, 0x04034b50, true);
      v.setUint16(4, 20, true); // version needed: 2.0
      v.setUint16(6, utf8Flag, true);
      v.setUint16(8, 0, true); // stored
      v.setUint16(10, time, true);
      v.setUint16(12, day, true);
      v.setUint32(14, crc, true);
      v.setUint32(18, size, true);
      v.setUint32(22, size, true);
      v.setUint16(26, nameBytes.length, true);
      v.setUint16(28, 0, true);
      head.set(nameBytes, 30);
      central.push({nameBytes, size, crc, offset});
      await sink.write(head);
      await sink.write(data);
      offset += head.length + size;
    },
    async finish() {
      const start = offset;
      const parts = [];
      for (const e of central) {
        const zip64 = e.offset >= max32;
        const record = new Uint8Array(46 + e.nameBytes.length + (zip64 ? 12 : 0));
        const v = new DataView(record.buffer);
        const version = zip64 ? 45 : 20;
        v.setUint32(0, 0x02014b50, true);
        v.setUint16(4, madeOnUnix | version, true);
        v.setUint16(6, version, true);
        v.setUint16(8, utf8Flag, true);
        v.setUint16(10, 0, true);
        v.setUint16(12, time, true);
        v.setUint16(14, day, true);
        v.setUint32(16, e.crc, true);
        v.setUint32(20, e.size, true);
        v.setUint32(24, e.size, true);
        v.setUint16(28, e.nameBytes.length, true);
        v.setUint16(30, zip64 ? 12 : 0, true);
        // comment length, disk, internal attributes: 0
        v.setUint32(38, unixFile, true);
        v.setUint32(42, zip64 ? max32 : e.offset, true);
        record.set(e.nameBytes, 46);
        if (zip64) {
          const x = 46 + e.nameBytes.length;
          v.setUint16(x, 0x0001, true); // the ZIP64 extra field: the offset alone
          v.setUint16(x + 2, 8, true);
          v.setBigUint64(x + 4, BigInt(e.offset), true);
        }
        parts.push(record);
        offset += record.length;
      }
      const size = offset - start;
      const count = central.length;
      const zip64 = count > max16 - 1 || start >= max32 || size >= max32;
      if (zip64) {
        const end64 = new Uint8Array(56 + 20);
        const v = new DataView(end64.buffer);
        v.setUint32(0, 0x06064b50, true);
        v.setBigUint64(4, 44n, true);
        v.setUint16(12, madeOnUnix | 45, true);
        v.setUint16(14, 45, true);
        v.setBigUint64(24, BigInt(count), true);
        v.setBigUint64(32, BigInt(count), true);
        v.setBigUint64(40, BigInt(size), true);
        v.setBigUint64(48, BigInt(start), true);
        v.setUint32(56, 0x07064b50, true); // the locator of the record above
        v.setBigUint64(64, BigInt(offset), true);
        v.setUint32(72, 1, true);
        parts.push(end64);
      }
      const end = new Uint8Array(22);
      const v = new DataView(end.buffer);
      v.setUint32(0, 0x06054b50, true);
      v.setUint16(8, Math.min(count, max16), true);
      v.setUint16(10, Math.min(count, max16), true);
      v.setUint32(12, Math.min(size, max32), true);
      v.setUint32(16, Math.min(start, max32), true);
      parts.push(end);
      for (const part of parts) await sink.write(part);
      return sink.close();
    },
  };
}

/** One output as itself: the writer for a run with a single output. */
export function singleWriter(sink) {
  let added = false;
  return {
    async add(name, data) {
      if (added) throw new Error('a single-file writer takes one output');
      added = true;
      await sink.write(data);
    },
    finish: () => sink.close(),
  };
}

/** How many bytes a sink's data (a Uint8Array or a Blob) holds. */
export const dataSize = (data) => (data instanceof Uint8Array ? data.length : data.size);

/**
 * Writes `data` to a FileSystemWritableFileStream, a large one in pieces of
 * 16 MiB, each waited for, so that the browser holds little of it at a time
 * (Chromium copies each write whole before writing it, and takes far longer
 * over one of hundreds of MiB). A write is given views, not copies: the
 * stream copies what it is given when it is called with no write in flight,
 * as every write here is, so the bytes may change as soon as the call
 * returns.
 */
const piece = 16 * 2 ** 20;
export async function writePieces(writable, data) {
  if (data instanceof Blob) return writable.write(data);
  for (let at = 0; at < data.length; at += piece) await writable.write(data.subarray(at, Math.min(data.length, at + piece)));
}

/**
 * A sink into a picked file. Small writes (headers, small outputs) are
 * copied into one buffer and go out with the next large one, or once they
 * come to `gather` bytes, so the browser sees few calls and a run of many
 * small files holds no more than that of them; a large one goes out as
 * writePieces writes it.
 */
const small = 64 * 1024;
export function fileSink(writable, gather = 2 ** 20) {
  let buffer = null; // made at the first small write, and used again after each flush
  let pendingBytes = 0;
  const flush = async () => {
    if (!pendingBytes) return;
    const bytes = buffer.subarray(0, pendingBytes);
    pendingBytes = 0;
    await writable.write(bytes);
  };
  return {
    async write(data) {
      if (!(data instanceof Blob) && dataSize(data) < small) {
        buffer ??= new Uint8Array(gather + small);
        buffer.set(data, pendingBytes);
        pendingBytes += data.length;
        if (pendingBytes >= gather) await flush();
        return;
      }
      await flush();
      await writePieces(writable, data);
    },
    // Writes `data` at `position` (room left earlier), after what is in hand.
    async writeAt(position, data) {
      await flush();
      await writable.write({type: 'write', position, data});
    },
    async close() {
      await flush();
      await writable.close();
    },
    abort: () => writable.abort(),
  };
}

/**
 * A sink that makes one Blob of its parts; close() returns it. writeAt()
 * writes over one part written before, of the same size (the room a
 * compressed archive keeps for its header).
 */
export function blobSink(type) {
  const parts = [];
  const starts = [];
  let size = 0;
  return {
    async write(data) {
      parts.push(data);
      starts.push(size);
      size += dataSize(data);
    },
    async writeAt(position, data) {
      const k = starts.indexOf(position);
      if (k < 0 || dataSize(parts[k]) !== dataSize(data)) throw new RangeError(`no part of ${dataSize(data)} bytes written at ${position}`);
      parts[k] = data;
    },
    close: async () => new Blob(parts, {type}),
    abort: async () => {
      parts.length = starts.length = size = 0;
    },
  };
}

// The patch archive: what the lk client loads from its Data folder, the same
// archive, byte for byte, that m2lk-batch --mpq and the package's
// makeArchive make of the same names and bytes. Its files go in by the byte
// order of their names, not in the order they were given, and the header
// and tables that frame them depend on every name and size: so the files
// are known, by name and size, before the first byte is written.

/** The name the page suggests for a patch archive. */
export const patchName = 'patch-Z.MPQ';

/**
 * Which of `files` ({name, size}) a patch archive can hold, and its layout.
 * A name the archive cannot hold (one that differs from another only in
 * case, say) leaves that file out, as m2lk-batch --mpq does: `left` gives
 * each one's index in `files` and the reason. `kept` are the indices of the
 * files in the archive, in the order given (the layout's `order` indexes
 * them). An archive that cannot be made at all (4 GiB or more) throws the
 * package's M2lkError, with its reason.
 */
export function patchLayout(files) {
  const kept = files.map((_, i) => i);
  const left = [];
  for (;;) {
    try {
      return {kept, left, layout: archiveLayout(kept.map((i) => files[i]))};
    } catch (error) {
      if (!Number.isInteger(error?.file)) throw error;
      left.push({index: kept[error.file], reason: error.reason});
      kept.splice(error.file, 1);
    }
  }
}

/**
 * Writes the patch archive of `files` ({name, size, bytes: async () =>
 * Uint8Array | Blob}, every name one it can hold) over `sink`, each file's
 * bytes asked for only when the one before it is written, so that one file
 * is in hand at a time. Closes the sink when the archive is whole and
 * returns what close() returned; on any failure aborts it (a picked file is
 * then left as it was) and throws.
 */
export async function writePatch(files, sink) {
  try {
    await writeArchiveTo(files, sink);
    return await sink.close();
  } catch (error) {
    await sink.abort().catch(() => {});
    throw error;
  }
}
