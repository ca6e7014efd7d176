#!/usr/bin/env node
// Draws the quel varin emblem and writes it as app/ui/quelvarin.png:
// a 554 x 554 8-bit RGBA PNG, black on transparent, not interlaced.
//
// The emblem is a lens (a thick ring with a handle) holding a keyhole:
// notes that stay locked and can still be searched. Edges are smoothed by
// sampling every pixel on a 4 x 4 grid.
//
//   node scripts/make_logo.mjs [output.png]
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const SIZE = 554;
const GRID = 4;

const ring = { cx: 250, cy: 250, outer: 206, inner: 146 };
const handle = { x0: 370, y0: 370, x1: 486, y1: 486, half: 34 };
const keyhole = { cx: 250, cy: 222, r: 44, top: 246, bottom: 338, topHalf: 20, bottomHalf: 38 };

function distanceToSegment(px, py, s) {
  const dx = s.x1 - s.x0;
  const dy = s.y1 - s.y0;
  const t = Math.max(0, Math.min(1, ((px - s.x0) * dx + (py - s.y0) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (s.x0 + t * dx), py - (s.y0 + t * dy));
}

function inside(x, y) {
  const d = Math.hypot(x - ring.cx, y - ring.cy);
  if (d <= ring.outer && d >= ring.inner) return true;
  if (d > ring.inner && distanceToSegment(x, y, handle) <= handle.half) return true;
  if (Math.hypot(x - keyhole.cx, y - keyhole.cy) <= keyhole.r) return true;
  if (y >= keyhole.top && y <= keyhole.bottom) {
    const t = (y - keyhole.top) / (keyhole.bottom - keyhole.top);
    const half = keyhole.topHalf + t * (keyhole.bottomHalf - keyhole.topHalf);
    if (Math.abs(x - keyhole.cx) <= half) return true;
  }
  return false;
}

function pixels() {
  const rowBytes = 1 + SIZE * 4;
  const raw = Buffer.alloc(rowBytes * SIZE); // filter byte 0 (none) on every row
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let hits = 0;
      for (let sy = 0; sy < GRID; sy++) {
        for (let sx = 0; sx < GRID; sx++) {
          if (inside(x + (sx + 0.5) / GRID, y + (sy + 0.5) / GRID)) hits++;
        }
      }
      const at = y * rowBytes + 1 + x * 4;
      raw[at + 3] = Math.round((255 * hits) / (GRID * GRID)); // RGB stay 0: black
    }
  }
  return raw;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // not interlaced
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(pixels(), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const here = dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] || join(here, '..', 'app', 'ui', 'quelvarin.png');
writeFileSync(output, png());
console.log(`wrote ${output}`);
