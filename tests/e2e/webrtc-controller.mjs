// A browser controller for the WebRTC layer's end-to-end test. Headless
// Chromium makes the offer (recvonly video, channels "control", "cursor",
// "file" and one unknown "extra"), the host under test answers. Messages go
// one JSON object per line: the host's on stdin, ours on stdout.
//   node webrtc-controller.mjs '{"codec":"h264"|"vp8","restart":bool,"kill":bool,"delay":bool,"changesOnly":bool,"stillMs":ms}'
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { openControllerPage, sleep } from './test-browser.mjs';

const options = JSON.parse(process.argv[2] ?? '{}');
const toHost = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const { browser, page, note } = await openControllerPage({ name: 'controller', limitMs: 100_000 + (options.stillMs ?? 0), toHost });

await page.evaluate(async (codec) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  window.received = { control: [], cursor: [], file: [], extra: [] };
  window.fileBytes = 0;
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  if (codec === 'vp8') {
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8');
    transceiver.setCodecPreferences(codecs);
  }
  window.channels = {
    control: pc.createDataChannel('control', { ordered: true }),
    cursor: pc.createDataChannel('cursor', { ordered: false, maxRetransmits: 0 }),
    file: pc.createDataChannel('file', { ordered: true }),
    extra: pc.createDataChannel('extra', { ordered: true }),
  };
  for (const [label, channel] of Object.entries(window.channels)) {
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (e) => {
      if (typeof e.data === 'string') window.received[label].push(e.data);
      else {
        window.received[label].push(new Uint8Array(e.data));
        if (label === 'file') window.fileBytes += e.data.byteLength;
      }
    };
  }
  pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
  relayCandidates(pc, (candidate) => window.toHost({ type: 'candidate', ...candidate }));
  window.fromHost = async (message) => {
    if (message.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    else if (message.type === 'candidate') await pc.addIceCandidate(message);
  };
  window.sendOffer = async () => {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    window.toHost({ type: 'offer', sdp: offer.sdp });
  };
  window.hostSidePort = async () => {
    const stats = await pc.getStats();
    let pair = null;
    stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
    const remote = pair ? stats.get(pair.remoteCandidateId) : null;
    return remote ? { address: remote.address, port: remote.port } : null;
  };
  await window.sendOffer();
}, options.codec ?? 'h264');

const hostLines = createInterface({ input: process.stdin });
hostLines.on('line', (line) => {
  page.evaluate((m) => window.fromHost(m), JSON.parse(line)).catch((e) => note(`fromHost: ${e.message}`));
});
hostLines.on('close', () => { note('host closed stdin'); browser.close().finally(() => process.exit(0)); });

const evaluate = (f, arg) => page.evaluate(f, arg);
const allOpen = await evaluate(() => window.waitFor(() => pc.connectionState === 'connected' &&
  Object.values(window.channels).every((c) => c.readyState === 'open'), 15000));
toHost({ type: 'connected', ok: allOpen });

// Messages: the host greets on each channel and echoes "control", "cursor" and "file".
const messages = await evaluate(async () => {
  const big = new Uint8Array(69636);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7 + 3) & 255;
  const greeted = await window.waitFor(() => ['control', 'cursor', 'file'].every((l) => window.received[l].includes(`hello:${l}`)), 5000);
  channels.control.send('ping-text');
  channels.file.send(big);
  channels.extra.send('dropped');
  const sameBytes = (a) => a instanceof Uint8Array && a.length === big.length && a.every((v, i) => v === big[i]);
  const echoed = await window.waitFor(() => received.control.includes('ping-text') && received.file.some(sameBytes), 5000);
  channels.file.send('burst');
  const burst = await window.waitFor(() => window.fileBytes >= big.length + 48 * 65536, 10000);
  const seen = Object.fromEntries(Object.entries(received).map(([l, items]) =>
    [l, items.map((m) => (typeof m === 'string' ? m : `<${m.length} bytes>`)).slice(0, 8)]));
  return { greeted, echoed, burst, fileBytes: window.fileBytes, seen };
});
toHost({ type: 'messages', ...messages });

// Frames decoded over four seconds, from a second after the first picture.
const videoReady = await evaluate(() => window.waitFor(() => document.getElementById('v').videoWidth > 0, 10000));
await sleep(1000);
toHost({ type: 'video', ready: videoReady, ...(await evaluate(() => window.frameRate(pc, 4000))) });

if (options.delay) {
  // Screen-to-browser delay: the host paints the time (milliseconds, low 32
  // bits, one 16x16 white or black block per bit) at the screen's top left;
  // each frame shown here is read back and compared with this clock. A frame
  // whose blocks are not clearly white or black, or whose time lies outside
  // the last ten seconds, is counted as unread. With changesOnly (a screen
  // that changes now and then), only the first frame showing each new time
  // counts: the delay from the change to the frame that shows it.
  const { samples, unread, fps } = await evaluate(async ({ count, changesOnly }) => {
    const video = document.getElementById('v');
    const first = await window.videoStats(pc);
    const startedAt = performance.now();
    const canvas = document.createElement('canvas');
    canvas.width = 512;
    canvas.height = 16;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const delays = [];
    let unreadFrames = 0;
    let lastPainted = -1;
    await new Promise((resolve) => {
      const onFrame = () => {
        context.drawImage(video, 0, 0, 512, 16, 0, 0, 512, 16);
        const pixels = context.getImageData(0, 0, 512, 16).data;
        let painted = 0;
        let clear = true;
        for (let bit = 0; bit < 32; bit++) {
          const level = pixels[(8 * 512 + bit * 16 + 8) * 4];
          if (level > 64 && level < 192) clear = false;
          if (level >= 128) painted += 2 ** (31 - bit);
        }
        let delay = (Date.now() % 2 ** 32) - painted;
        if (delay < 0) delay += 2 ** 32;
        if (!clear || delay >= 10000) unreadFrames += 1;
        else if (!changesOnly || painted !== lastPainted) delays.push(delay);
        if (clear) lastPainted = painted;
        if (delays.length >= count) resolve();
        else video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
      setTimeout(resolve, changesOnly ? 60000 : 20000);
    });
    const last = await window.videoStats(pc);
    const decodedFps = (last.frames - first.frames) / ((performance.now() - startedAt) / 1000);
    return { samples: delays, unread: unreadFrames, fps: decodedFps };
  }, { count: options.delaySamples ?? 300, changesOnly: options.changesOnly ?? false });
  toHost({ type: 'delay', samples, unread, fps });
}

if (options.stillMs) {
  // A screen that does not change: the session must stay up on what the host
  // sends to keep it alive.
  const still = await evaluate(async (ms) => {
    const first = await window.videoStats(pc);
    const end = Date.now() + ms;
    let stayedConnected = true;
    while (Date.now() < end) {
      if (pc.connectionState !== 'connected') stayedConnected = false;
      await new Promise((r) => setTimeout(r, 1000));
    }
    const last = await window.videoStats(pc);
    return { stayedConnected: stayedConnected && pc.connectionState === 'connected', frames: last.frames - first.frames,
      seconds: ms / 1000 };
  }, options.stillMs);
  toHost({ type: 'still', ...still });
}

if (options.restart) {
  // Cut the host's side of the selected path, as a network change would.
  const hostSide = await evaluate(() => window.hostSidePort());
  note(`cutting ${JSON.stringify(hostSide)}`);
  const rule = (direction) => ['add', 'rule', 'inet', 'kvtest', 'cut', 'ip', direction === 'out' ? 'saddr' : 'daddr',
    hostSide.address, 'udp', direction === 'out' ? 'sport' : 'dport', String(hostSide.port), 'drop'];
  execFileSync('nft', ['add', 'table', 'inet', 'kvtest']);
  execFileSync('nft', ['add', 'chain', 'inet', 'kvtest', 'cut', '{ type filter hook output priority 0 ; }']);
  execFileSync('nft', rule('out'));
  execFileSync('nft', rule('in'));
  const before = await evaluate(() => window.videoStats(pc));
  await sleep(1500);
  const during = await evaluate(() => window.videoStats(pc));
  const stalled = during.frames - before.frames < 5;
  await evaluate(async () => { pc.restartIce(); await window.sendOffer(); });
  const videoBack = await evaluate(async (start) => {
    const end = Date.now() + 15000;
    while (Date.now() < end) {
      const stats = await window.videoStats(pc);
      if (stats && stats.frames > start + 30) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  }, during.frames);
  const controlBack = await evaluate(async () => {
    const end = Date.now() + 15000;
    let n = 0;
    while (Date.now() < end) {
      const text = `after-restart-${n++}`;
      channels.control.send(text);
      if (await window.waitFor(() => received.control.includes(text), 1000)) return true;
    }
    return false;
  });
  const newPath = await evaluate(() => window.hostSidePort());
  note(`new path ${JSON.stringify(newPath)}`);
  toHost({ type: 'restart', stalled, videoBack, controlBack });
}

if (options.kill) {
  toHost({ type: 'killing' });
  // Only the browser processes this controller started.
  execFileSync('pkill', ['-KILL', '-P', String(process.pid)]);
  await sleep(200);
  process.exit(0);
}

toHost({ type: 'done' });
await browser.close();
process.exit(0);
