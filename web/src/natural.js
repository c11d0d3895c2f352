// Names in the order a person reads them: folder by folder, and within a
// name the digits as numbers (m2 before m10, m10 before m100), letters
// without regard to case; names that are still equal (m02 and m2, Wolf and
// wolf) by code point, so that the order is total and the same everywhere.

/** Code-point order of two strings (UTF-8 byte order), not UTF-16 units. */
export function byCodePoint(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x === y) continue;
    // A surrogate pair stands for a code point above every unit of one.
    if (x >= 0xd800 && y >= 0xd800) return a.codePointAt(i) - b.codePointAt(i) < 0 ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return a.length - b.length < 0 ? -1 : a.length === b.length ? 0 : 1;
}

const runs = /(\d+)/;

// A segment as text, number, text, number, ... text (text runs may be empty),
// so that every key holds the same kind at the same place. A number is kept
// as its digits less their leading zeros: numbers of any length compare.
function segmentKey(segment) {
  const parts = segment.toLowerCase().split(runs);
  for (let i = 1; i < parts.length; i += 2) parts[i] = parts[i].replace(/^0+(?=.)/, '');
  return parts;
}

/** The key naturalCompare orders a path by: one array a folder segment. */
export function naturalKey(path) {
  return path.split('/').map(segmentKey);
}

function compareParts(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (i % 2 === 1 && x.length !== y.length) return x.length < y.length ? -1 : 1; // numbers
    return byCodePoint(x, y);
  }
  return a.length - b.length;
}

/** Compares two keys of naturalKey: < 0, 0 or > 0. */
export function compareKeys(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const c = compareParts(a[i], b[i]);
    if (c !== 0) return c;
  }
  return a.length - b.length;
}

/** Natural order of two paths with "/" between folders; total: 0 only for equal paths. */
export function naturalCompare(a, b) {
  return compareKeys(naturalKey(a), naturalKey(b)) || byCodePoint(a, b);
}
