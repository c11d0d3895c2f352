// Names in the order a person reads them: folder by folder, and within a
// name the digits as numbers (m2 before m10, m10 before m100), letters
// without regard to case; names that are still equal (m02 and m2, Wolf and
// wolf) by code point, so that the order is total and the same everywhere.

// Code-point order of two strings (UTF-8 byte order), the plan's own.
import {byCodePoint} from './plan.js';
export {byCodePoint};

const surrogates = /[\ud800-\uffff]/;
const unit = /[\ud800-\uffff]/g;

// Text as units whose UTF-16 order is the code points' order: surrogates
// moved above the units from U+E000, which move down to make room.
const inCodePointOrder = (text) =>
  surrogates.test(text) ? text.replace(unit, (c) => String.fromCharCode(c.charCodeAt(0) + (c.charCodeAt(0) < 0xe000 ? 0x2000 : -0x800))) : text;

/**
 * The key naturalCompare orders a path by, as one string whose plain order
 * is the natural one, so that thousands sort at the speed of strings. Each
 * folder segment is text, number, text, ... text: a text run in lower case
 * and ended by U+0001, a number as a unit of its length and its digits
 * less their leading zeros (of any length); U+0000 ends a segment, so that
 * a shorter segment, or path, comes first.
 */
export function naturalKey(path) {
  const text = inCodePointOrder(path.toLowerCase());
  let key = '';
  let from = 0; // the start of the text run in hand
  for (let i = 0; i <= text.length; ) {
    const c = i < text.length ? text.charCodeAt(i) : 0x2f;
    if (c === 0x2f) {
      key += text.slice(from, i) + '\u0001\u0000';
      from = ++i;
    } else if (c >= 0x30 && c <= 0x39) {
      key += text.slice(from, i) + '\u0001';
      while (i < text.length - 1 && text.charCodeAt(i) === 0x30 && isDigit(text.charCodeAt(i + 1))) i++; // leading zeros
      const start = i;
      while (i < text.length && isDigit(text.charCodeAt(i))) i++;
      key += String.fromCharCode(1 + i - start) + text.slice(start, i);
      from = i;
    } else {
      i++;
    }
  }
  return key;
}

const isDigit = (c) => c >= 0x30 && c <= 0x39;

/** Natural order of two paths with "/" between folders; total: 0 only for equal paths. */
export function naturalCompare(a, b) {
  const x = naturalKey(a);
  const y = naturalKey(b);
  return x < y ? -1 : x > y ? 1 : byCodePoint(a, b);
}
