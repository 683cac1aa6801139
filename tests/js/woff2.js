'use strict';
// Reads which characters a WOFF2 font maps to glyphs: the table directory, the Brotli stream of the
// tables, and the Unicode subtables (formats 4 and 12) of its cmap. Written apart from fontTools,
// which cuts the font, so that a test of the cut does not trust the cutter.

const zlib = require('node:zlib');

// The tags a WOFF2 table directory names by index, in the format's own order.
const KNOWN_TAGS = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca',
  'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE',
  'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar',
  'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx',
  'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill'];

function uintBase128(buf, at) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const b = buf[at.pos++];
    if (i === 0 && b === 0x80) throw new Error('UIntBase128 with a leading zero');
    value = value * 128 + (b & 0x7f);
    if (!(b & 0x80)) return value;
  }
  throw new Error('UIntBase128 longer than 5 bytes');
}

/** The tables of a WOFF2 font (not a collection): tag -> bytes as stored (glyf and loca transformed). */
function woff2Tables(buf) {
  if (buf.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not WOFF2');
  if (buf.toString('latin1', 4, 8) === 'ttcf') throw new Error('a font collection');
  const numTables = buf.readUInt16BE(12);
  const compressed = buf.readUInt32BE(20);
  const at = { pos: 48 };
  const dir = [];
  for (let i = 0; i < numTables; i++) {
    const flags = buf[at.pos++];
    let tag = KNOWN_TAGS[flags & 0x3f];
    if ((flags & 0x3f) === 63) {
      tag = buf.toString('latin1', at.pos, at.pos + 4);
      at.pos += 4;
    }
    const transform = flags >> 6;
    const length = uintBase128(buf, at);
    // glyf and loca are transformed under version 0; every other table under a non-zero version
    const transformed = (tag === 'glyf' || tag === 'loca') ? transform === 0 : transform !== 0;
    dir.push({ tag, length: transformed ? uintBase128(buf, at) : length });
  }
  const stream = zlib.brotliDecompressSync(buf.subarray(at.pos, at.pos + compressed));
  const tables = {};
  let offset = 0;
  for (const t of dir) {
    tables[t.tag] = stream.subarray(offset, offset + t.length);
    offset += t.length;
  }
  if (offset !== stream.length) throw new Error('the tables do not fill the stream');
  return tables;
}

/** Every code point the cmap maps to a glyph other than .notdef, from its Unicode subtables. */
function cmapCodePoints(cmap) {
  const out = new Set();
  const count = cmap.readUInt16BE(2);
  let read = 0;
  for (let i = 0; i < count; i++) {
    const platform = cmap.readUInt16BE(4 + 8 * i), encoding = cmap.readUInt16BE(6 + 8 * i);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const t = cmap.subarray(cmap.readUInt32BE(8 + 8 * i));
    const format = t.readUInt16BE(0);
    if (format === 4) {
      const segs = t.readUInt16BE(6) / 2;
      const ends = 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs, ranges = deltas + 2 * segs;
      for (let s = 0; s < segs; s++) {
        const end = t.readUInt16BE(ends + 2 * s), start = t.readUInt16BE(starts + 2 * s);
        const delta = t.readUInt16BE(deltas + 2 * s), range = t.readUInt16BE(ranges + 2 * s);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          let glyph;
          if (range === 0) glyph = (c + delta) & 0xffff;
          else {
            glyph = t.readUInt16BE(ranges + 2 * s + range + 2 * (c - start));
            if (glyph !== 0) glyph = (glyph + delta) & 0xffff;
          }
          if (glyph !== 0) out.add(c);
        }
      }
      read++;
    } else if (format === 12) {
      const groups = t.readUInt32BE(12);
      for (let g = 0; g < groups; g++) {
        const start = t.readUInt32BE(16 + 12 * g), end = t.readUInt32BE(20 + 12 * g), first = t.readUInt32BE(24 + 12 * g);
        for (let c = start; c <= end; c++) if (first + (c - start) !== 0) out.add(c);
      }
      read++;
    }
  }
  if (read === 0) throw new Error('no Unicode subtable of format 4 or 12');
  return out;
}

module.exports = { woff2Tables, cmapCodePoints };
