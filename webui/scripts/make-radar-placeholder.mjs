// Draws the radar panel's placeholder: a plain 400 × 400 map-like frame (sea to the west,
// land to the east, a graticule and a frame), written as an 8-bit RGBA PNG.
// Deterministic; run it again only to change the picture:
//   node scripts/make-radar-placeholder.mjs src/assets/radar-placeholder.png
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const SIZE = 400

// Smooth value noise from a fixed integer hash, so every run draws the same coast.
function hash(x, y) {
  let h = (x * 374761393 + y * 668265263) >>> 0
  h = Math.imul(h ^ (h >>> 13), 1274126177) >>> 0
  return ((h ^ (h >>> 16)) >>> 0) / 4294967296
}
function smooth(t) {
  return t * t * (3 - 2 * t)
}
function valueNoise(x, y) {
  const x0 = Math.floor(x)
  const y0 = Math.floor(y)
  const fx = smooth(x - x0)
  const fy = smooth(y - y0)
  const top = hash(x0, y0) * (1 - fx) + hash(x0 + 1, y0) * fx
  const bottom = hash(x0, y0 + 1) * (1 - fx) + hash(x0 + 1, y0 + 1) * fx
  return top * (1 - fy) + bottom * fy
}
function noise(x, y) {
  let sum = 0
  let amplitude = 0.5
  let scale = 1 / 90
  for (let octave = 0; octave < 4; octave++) {
    sum += amplitude * valueNoise(x * scale, y * scale)
    amplitude /= 2
    scale *= 2
  }
  return sum
}

const SEA = [168, 198, 222]
const LAND = [226, 231, 206]
const COAST = [120, 140, 120]
const GRID = [150, 160, 170]
const FRAME = [70, 70, 70]

function pixel(x, y) {
  if (x < 2 || y < 2 || x >= SIZE - 2 || y >= SIZE - 2) return FRAME
  if (x % 50 === 0 || y % 50 === 0) return GRID
  // Land rises toward the east and the south-east; the noise bends the coast.
  const height = noise(x, y) + (x - 170) / 260 + (y - 120) / 900
  if (Math.abs(height - 0.5) < 0.006) return COAST
  return height > 0.5 ? LAND : SEA
}

const raw = Buffer.alloc(SIZE * (1 + SIZE * 4))
for (let y = 0; y < SIZE; y++) {
  const row = y * (1 + SIZE * 4)
  raw[row] = 0 // no filter
  for (let x = 0; x < SIZE; x++) {
    const [r, g, b] = pixel(x, y)
    raw.set([r, g, b, 255], row + 1 + x * 4)
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data])
  const out = Buffer.alloc(8 + data.length + 4)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), 8 + data.length)
  return out
}
function u32s(...values) {
  const b = Buffer.alloc(values.length * 4)
  values.forEach((v, i) => b.writeUInt32BE(v, i * 4))
  return b
}

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', Buffer.concat([u32s(SIZE, SIZE), Buffer.from([8, 6, 0, 0, 0])])), // 8-bit RGBA
  chunk('sRGB', Buffer.from([0])), // perceptual
  chunk('gAMA', u32s(45455)), // 1 / 2.2
  chunk('pHYs', Buffer.concat([u32s(2835, 2835), Buffer.from([1])])), // 72 dpi
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
])

const out = process.argv[2] ?? 'src/assets/radar-placeholder.png'
writeFileSync(out, png)
console.log(`${out}: ${png.length} bytes`)
