// Helpers that the browser controller pages share: the controller page loads
// this file, the headless test pages have it injected.
'use strict';

// Polls `check` every 50 ms; true as soon as it holds, false after `ms`.
window.waitFor = async (check, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
};

// Hands each local ICE candidate of `pc` to `send` as
// {candidate, sdpMid, sdpMLineIndex}; the end-of-candidates event is not sent.
window.relayCandidates = (pc, send) => {
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      send({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
};

// The received video of `pc`: frames decoded so far, frame size and codec;
// null before the first video statistics exist.
window.videoStats = async (pc) => {
  const stats = await pc.getStats();
  let video = null;
  stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') video = s; });
  if (!video) return null;
  const codecEntry = video.codecId ? stats.get(video.codecId) : null;
  return { frames: video.framesDecoded ?? 0, width: video.frameWidth ?? 0, height: video.frameHeight ?? 0,
    codec: codecEntry ? codecEntry.mimeType : '' };
};

// The frame rate of the received video of `pc`: the frames decoded over about
// `ms`, divided by the time measured between the two counts, with the frame
// size and codec at the end; fps 0 when no video statistics exist.
window.frameRate = async (pc, ms) => {
  const first = await window.videoStats(pc);
  const startedAt = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  const last = await window.videoStats(pc);
  const seconds = (performance.now() - startedAt) / 1000;
  if (!first || !last) return { fps: 0, frames: 0, seconds, width: 0, height: 0, codec: '' };
  const frames = last.frames - first.frames;
  return { fps: frames / seconds, frames, seconds, width: last.width, height: last.height, codec: last.codec };
};

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
window.sha256Hex = async (bytes) =>
  [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');

// A chunk frame of the file protocol: the header's length (4 bytes,
// big-endian), the JSON header {v, type "file:chunk", id, seq, offset, size},
// then the payload.
window.encodeChunkFrame = (id, seq, offset, payload) => {
  const header = new TextEncoder().encode(JSON.stringify({ v: 1, type: 'file:chunk', id, seq, offset, size: payload.length }));
  const frame = new Uint8Array(4 + header.length + payload.length);
  new DataView(frame.buffer).setUint32(0, header.length);
  frame.set(header, 4);
  frame.set(payload, 4 + header.length);
  return frame;
};

// {header, payload} of a chunk frame, or null when it is not a well-formed one.
window.decodeChunkFrame = (data) => {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length < 4) return null;
  const n = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0);
  if (n === 0 || n > 4096 || bytes.length < 4 + n) return null;
  let header;
  try { header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n))); } catch { return null; }
  const payload = bytes.subarray(4 + n);
  if (!header || header.v !== 1 || header.type !== 'file:chunk' || typeof header.id !== 'string' ||
      !Number.isInteger(header.seq) || !Number.isInteger(header.offset) || header.size !== payload.length ||
      payload.length < 1 || payload.length > 65536) return null;
  return { header, payload };
};
