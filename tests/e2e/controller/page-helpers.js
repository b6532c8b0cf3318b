// Helpers that every browser controller page shares: the controller page
// loads this file, the headless test pages have it injected.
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
