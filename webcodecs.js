'use strict';
// The bitstream forms WebCodecs names, from what a capture delivers (H.264
// and HEVC in Annex B, AV1 as low-overhead OBUs): NAL units with 4-byte
// length prefixes, and the decoder configuration records a decoder or a
// muxer takes as `description` (avcC: ISO/IEC 14496-15 5.3.3.1; hvcC: 8.3.3.1;
// av1C: the AV1 ISOBMFF binding, 2.3). Pure functions of the bytes given.

// The NAL units of an Annex B byte stream, without their start codes (nor
// the zero bytes that may trail a unit before the next start code).
function nalUnits(data) {
  const bytes = asBytes(data);
  const units = [];
  let start = -1;
  let i = 0;
  while (i + 2 < bytes.length) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      if (start >= 0) units.push(trimTrailingZeros(bytes, start, i));
      i += 3;
      start = i;
    } else {
      i++;
    }
  }
  if (start >= 0) units.push(trimTrailingZeros(bytes, start, bytes.length));
  return units.filter((unit) => unit.length > 0);
}

function trimTrailingZeros(bytes, start, end) {
  while (end > start && bytes[end - 1] === 0) end--;
  return bytes.subarray(start, end);
}

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError('data must be a Uint8Array, a Buffer or an ArrayBuffer');
}

// An Annex B access unit as 4-byte big-endian length-prefixed NAL units
// (WebCodecs' 'avc' and 'hevc' forms), every unit kept.
function toLengthPrefixed(data) {
  const units = nalUnits(data);
  const out = new Uint8Array(units.reduce((sum, unit) => sum + 4 + unit.length, 0));
  let at = 0;
  for (const unit of units) {
    const n = unit.length;
    out[at] = n >>> 24; out[at + 1] = (n >>> 16) & 0xff; out[at + 2] = (n >>> 8) & 0xff; out[at + 3] = n & 0xff;
    out.set(unit, at + 4);
    at += 4 + n;
  }
  return out;
}

// The unit's payload without its emulation prevention bytes (00 00 03 -> 00 00).
function rbsp(unit, headerBytes) {
  const out = [];
  let zeros = 0;
  for (let i = headerBytes; i < unit.length; i++) {
    const b = unit[i];
    if (zeros >= 2 && b === 3) { zeros = 0; continue; }
    zeros = b === 0 ? zeros + 1 : 0;
    out.push(b);
  }
  return Uint8Array.from(out);
}

// Reads bits most significant first; past the end it reads zeros, which a
// caller sees as a record that does not hold.
class Bits {
  constructor(bytes) { this.bytes = bytes; this.at = 0; }
  bit() {
    const byte = this.bytes[this.at >> 3];
    const bit = byte === undefined ? 0 : (byte >> (7 - (this.at & 7))) & 1;
    this.at++;
    return bit;
  }
  bits(n) { let v = 0; for (let i = 0; i < n; i++) v = v * 2 + this.bit(); return v; }
  skip(n) { this.at += n; }
  ue() {
    let zeros = 0;
    while (this.bit() === 0) if (++zeros > 31) throw new RangeError('bad Exp-Golomb code');
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  uvlc() {
    let zeros = 0;
    while (this.bit() === 0) if (++zeros >= 32) return 2 ** 32 - 1;
    return 2 ** zeros - 1 + this.bits(zeros);
  }
  get exhausted() { return this.at > this.bytes.length * 8; }
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

const u16 = (n) => Uint8Array.of(n >> 8, n & 0xff);
const withLength16 = (unit) => concat([u16(unit.length), unit]);

// The H.264 SPS fields the avcC record repeats (7.3.2.1.1).
function avcSpsFields(sps) {
  const r = new Bits(rbsp(sps, 1));
  const profile = r.bits(8);
  r.skip(16); // constraint flags, level
  r.ue(); // seq_parameter_set_id
  let chromaFormat = 1, lumaMinus8 = 0, chromaMinus8 = 0;
  if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].includes(profile)) {
    chromaFormat = r.ue();
    if (chromaFormat === 3) r.skip(1);
    lumaMinus8 = r.ue();
    chromaMinus8 = r.ue();
  }
  if (r.exhausted || chromaFormat > 3 || lumaMinus8 > 6 || chromaMinus8 > 6) throw new RangeError('SPS too short');
  return { profile, chromaFormat, lumaMinus8, chromaMinus8 };
}

// The AVCDecoderConfigurationRecord (avcC) of an H.264 key frame's SPS,
// PPS and SPS extensions; undefined when it carries no SPS or no PPS.
function avcDecoderRecord(data) {
  const units = nalUnits(data);
  const ofType = (type) => units.filter((u) => (u[0] & 0x1f) === type);
  const sps = ofType(7), pps = ofType(8), ext = ofType(13);
  if (sps.length === 0 || pps.length === 0 || sps[0].length < 4) return undefined;
  const fields = avcSpsFields(sps[0]);
  const parts = [
    Uint8Array.of(1, sps[0][1], sps[0][2], sps[0][3], 0xfc | 3, 0xe0 | sps.length),
    ...sps.map(withLength16),
    Uint8Array.of(pps.length),
    ...pps.map(withLength16),
  ];
  // The High profiles' extension of the record.
  if ([100, 110, 122, 144].includes(fields.profile)) {
    parts.push(Uint8Array.of(0xfc | fields.chromaFormat, 0xf8 | fields.lumaMinus8, 0xf8 | fields.chromaMinus8, ext.length),
      ...ext.map(withLength16));
  }
  return concat(parts);
}

// The HEVC SPS fields the hvcC record repeats (7.3.2.2.1, 7.3.3).
function hevcSpsFields(sps) {
  const bytes = rbsp(sps, 2);
  const r = new Bits(bytes);
  r.skip(4); // sps_video_parameter_set_id
  const maxSubLayersMinus1 = r.bits(3);
  const temporalIdNested = r.bit();
  const generalProfileTierLevel = bytes.subarray(1, 13); // 12 bytes, byte aligned
  r.skip(96);
  const subLayerProfile = [], subLayerLevel = [];
  for (let i = 0; i < maxSubLayersMinus1; i++) { subLayerProfile.push(r.bit()); subLayerLevel.push(r.bit()); }
  if (maxSubLayersMinus1 > 0) r.skip(2 * (8 - maxSubLayersMinus1));
  for (let i = 0; i < maxSubLayersMinus1; i++) {
    if (subLayerProfile[i]) r.skip(88);
    if (subLayerLevel[i]) r.skip(8);
  }
  r.ue(); // sps_seq_parameter_set_id
  const chromaFormat = r.ue();
  if (chromaFormat === 3) r.skip(1);
  r.ue(); r.ue(); // pic_width_in_luma_samples, pic_height_in_luma_samples
  if (r.bit()) { r.ue(); r.ue(); r.ue(); r.ue(); } // conformance window
  const lumaMinus8 = r.ue();
  const chromaMinus8 = r.ue();
  if (r.exhausted || generalProfileTierLevel.length < 12 || chromaFormat > 3 || lumaMinus8 > 8 || chromaMinus8 > 8)
    throw new RangeError('SPS too short');
  return { maxSubLayersMinus1, temporalIdNested, generalProfileTierLevel, chromaFormat, lumaMinus8, chromaMinus8 };
}

// The HEVCDecoderConfigurationRecord (hvcC) of an HEVC key frame's VPS,
// SPS and PPS (and SEI prefix units, kept as declarative); undefined when
// one of the three is missing.
function hevcDecoderRecord(data) {
  const units = nalUnits(data).filter((u) => u.length >= 2);
  const type = (u) => (u[0] >> 1) & 0x3f;
  const arrays = [32, 33, 34, 39].map((t) => [t, units.filter((u) => type(u) === t)]).filter(([, list]) => list.length > 0);
  const has = (t) => arrays.some(([kind]) => kind === t);
  if (!has(32) || !has(33) || !has(34)) return undefined;
  const f = hevcSpsFields(arrays.find(([t]) => t === 33)[1][0]);
  const parts = [
    Uint8Array.of(1),
    f.generalProfileTierLevel,
    Uint8Array.of(0xf0, 0x00, // min_spatial_segmentation_idc 0: none promised
      0xfc, // parallelismType 0: unknown
      0xfc | f.chromaFormat, 0xf8 | f.lumaMinus8, 0xf8 | f.chromaMinus8,
      0, 0, // avgFrameRate 0: not given
      // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3
      (((f.maxSubLayersMinus1 + 1) & 7) << 3) | (f.temporalIdNested << 2) | 3,
      arrays.length),
  ];
  for (const [t, list] of arrays) {
    // Complete arrays (every unit of the type is here) for the parameter sets.
    parts.push(Uint8Array.of((t === 39 ? 0 : 0x80) | t), u16(list.length), ...list.map(withLength16));
  }
  return concat(parts);
}

// The OBUs of an AV1 temporal unit (low-overhead format: each OBU with its size).
function obus(data) {
  const bytes = asBytes(data);
  const list = [];
  let at = 0;
  while (at < bytes.length) {
    const start = at;
    const header = bytes[at++];
    const extension = (header >> 2) & 1;
    const hasSize = (header >> 1) & 1;
    at += extension;
    let size = bytes.length - at;
    if (hasSize) {
      size = 0;
      for (let i = 0; i < 8; i++) {
        const b = bytes[at++];
        if (b === undefined) return list;
        size += (b & 0x7f) * 2 ** (7 * i);
        if (!(b & 0x80)) break;
      }
    }
    if (at + size > bytes.length) return list;
    list.push({ type: (header >> 3) & 0x0f, whole: bytes.subarray(start, at + size), payload: bytes.subarray(at, at + size) });
    at += size;
  }
  return list;
}

// The sequence header fields av1C repeats (AV1 5.5).
function av1SequenceFields(payload) {
  const r = new Bits(payload);
  const profile = r.bits(3);
  r.skip(1); // still_picture
  const reduced = r.bit();
  let level = 0, tier = 0;
  if (reduced) {
    level = r.bits(5);
  } else {
    let decoderModel = 0, bufferDelayLength = 0;
    if (r.bit()) { // timing_info_present_flag
      r.skip(64);
      if (r.bit()) r.uvlc(); // equal_picture_interval
      decoderModel = r.bit();
      if (decoderModel) {
        bufferDelayLength = r.bits(5) + 1;
        r.skip(32 + 5 + 5);
      }
    }
    const initialDisplayDelay = r.bit();
    const points = r.bits(5) + 1;
    for (let i = 0; i < points; i++) {
      r.skip(12); // operating_point_idc
      const pointLevel = r.bits(5);
      const pointTier = pointLevel > 7 ? r.bit() : 0;
      if (i === 0) { level = pointLevel; tier = pointTier; }
      if (decoderModel && r.bit()) r.skip(2 * bufferDelayLength + 1);
      if (initialDisplayDelay && r.bit()) r.skip(4);
    }
  }
  const widthBits = r.bits(4) + 1, heightBits = r.bits(4) + 1;
  r.skip(widthBits + heightBits);
  if (!reduced && r.bit()) r.skip(7); // frame id numbers
  r.skip(3); // 128x128 superblocks, filter intra, intra edge filter
  if (!reduced) {
    r.skip(4); // interintra compound, masked compound, warped motion, dual filter
    const orderHint = r.bit();
    if (orderHint) r.skip(2);
    const screenContent = r.bit() ? 2 : r.bit();
    if (screenContent > 0 && !r.bit()) r.skip(1);
    if (orderHint) r.skip(3);
  }
  r.skip(3); // superres, cdef, restoration
  // color_config
  const highBitdepth = r.bit();
  const twelveBit = profile === 2 && highBitdepth ? r.bit() : 0;
  const monochrome = profile === 1 ? 0 : r.bit();
  let primaries = 2, transfer = 2, matrix = 2;
  if (r.bit()) { primaries = r.bits(8); transfer = r.bits(8); matrix = r.bits(8); }
  let subX = 1, subY = 1, position = 0;
  if (monochrome) {
    r.skip(1);
  } else if (primaries === 1 && transfer === 13 && matrix === 0) {
    subX = 0; subY = 0;
  } else {
    r.skip(1); // color_range
    if (profile === 0) { subX = 1; subY = 1; }
    else if (profile === 1) { subX = 0; subY = 0; }
    else if (twelveBit) { subX = r.bit(); subY = subX ? r.bit() : 0; }
    else { subX = 1; subY = 0; }
    if (subX && subY) position = r.bits(2);
  }
  if (r.exhausted) throw new RangeError('sequence header too short');
  return { profile, level, tier, highBitdepth, twelveBit, monochrome, subX, subY, position };
}

// The AV1CodecConfigurationRecord (av1C) of a temporal unit's sequence
// header, which it carries as its one configOBU; undefined without one.
function av1DecoderRecord(data) {
  const header = obus(data).find((obu) => obu.type === 1);
  if (!header) return undefined;
  const f = av1SequenceFields(header.payload);
  return concat([Uint8Array.of(0x81, (f.profile << 5) | f.level,
    (f.tier << 7) | (f.highBitdepth << 6) | (f.twelveBit << 5) | (f.monochrome << 4) | (f.subX << 3) | (f.subY << 2) | f.position,
    0), header.whole]);
}

// onFormat's colour names (as ffprobe gives them) in WebCodecs' names;
// null where WebCodecs has none.
const primariesNames = { bt709: 'bt709', bt470bg: 'bt470bg', smpte170m: 'smpte170m', bt2020: 'bt2020', smpte432: 'smpte432' };
const transferNames = { bt709: 'bt709', smpte170m: 'smpte170m', 'iec61966-2-1': 'iec61966-2-1', linear: 'linear',
  smpte2084: 'pq', 'arib-std-b67': 'hlg' };
const matrixNames = { gbr: 'rgb', bt709: 'bt709', bt470bg: 'bt470bg', smpte170m: 'smpte170m', bt2020nc: 'bt2020-ncl' };

function colorSpaceOf(colour) {
  if (!colour || typeof colour !== 'object') return {};
  return {
    primaries: primariesNames[colour.primaries] || null,
    transfer: transferNames[colour.transfer] || null,
    matrix: matrixNames[colour.matrix] || null,
    fullRange: colour.fullRange === true,
  };
}

// What VideoDecoder.configure takes for a capture: its codec string, size
// and colour, and, in the length-prefixed form ('avc' for H.264, 'hevc' for
// HEVC), the avcC or hvcC record of its key frame `keyData` (Annex B, as
// delivered; without them that form is refused); for AV1 the av1C record
// whenever the key frame holds the sequence header. `form` defaults to
// 'annexb': no description.
const formOf = { h264: 'avc', hevc: 'hevc' };

function decoderConfigOf(format, keyData, form = 'annexb') {
  if (!format || typeof format !== 'object') throw new TypeError('format must be an onFormat object');
  const config = {
    codec: format.codecString,
    codedWidth: format.width,
    codedHeight: format.height,
    colorSpace: colorSpaceOf(format.colorSpace),
  };
  let description;
  if (format.codec === 'av1') description = keyData ? av1DecoderRecord(keyData) : undefined;
  else if (format.codec === 'h264' && form === 'avc') description = avcDecoderRecord(keyData);
  else if (format.codec === 'hevc' && form === 'hevc') description = hevcDecoderRecord(keyData);
  else if (form !== 'annexb' && form !== 'avc' && form !== 'hevc') throw new RangeError(`unknown bitstream form ${form}`);
  if (!description && format.codec !== 'av1' && form !== 'annexb' && form === formOf[format.codec])
    throw new RangeError(`the key frame carries no ${format.codec === 'hevc' ? 'VPS, SPS and PPS' : 'SPS and PPS'}`);
  if (description) config.description = description;
  return config;
}

module.exports = { nalUnits, toLengthPrefixed, avcDecoderRecord, hevcDecoderRecord, av1DecoderRecord, decoderConfigOf };
