// A browser controller that sends what a hostile or broken controller would
// on "control". Headless Chromium offers (recvonly video, channels "control",
// "cursor", "file"), the host under test answers; one JSON object per line,
// the host's on stdin, ours on stdout.
//   node hostile-controller.mjs '{"phase":"sequence"|"flood","floodMessages":N}'
// sequence: a text holding NUL characters, a 512-byte binary message, then
//   mouseMoves with seq 1..20 (x = 100 + seq, y = 200).
// flood: once the host says "flood", the flood of control-flood.js with N
//   messages of the largest size and 5000 small ones.
// Then it reports "waiting" every 200 ms until the host says "done".
import { createInterface } from 'node:readline';
import { controlFlood, openControllerPage, sleep } from './test-browser.mjs';

const options = JSON.parse(process.argv[2] ?? '{}');
const toHost = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const { browser, page, note } = await openControllerPage({ name: 'hostile-controller', limitMs: 110_000, toHost,
  scripts: [controlFlood] });

let floodAsked = false;
let done = false;
const hostLines = createInterface({ input: process.stdin });
hostLines.on('line', (line) => {
  const message = JSON.parse(line);
  if (message.type === 'flood') floodAsked = true;
  else if (message.type === 'done') done = true;
  else page.evaluate((m) => window.fromHost(m), message).catch((e) => note(`fromHost: ${e.message}`));
});
hostLines.on('close', () => { note('host closed stdin'); browser.close().finally(() => process.exit(0)); });

await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  window.channels = {
    control: pc.createDataChannel('control', { ordered: true }),
    cursor: pc.createDataChannel('cursor', { ordered: false, maxRetransmits: 0 }),
    file: pc.createDataChannel('file', { ordered: true }),
  };
  relayCandidates(pc, (candidate) => window.toHost({ type: 'candidate', ...candidate }));
  window.fromHost = async (message) => {
    if (message.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    else if (message.type === 'candidate') await pc.addIceCandidate(message);
  };
  window.mouseMove = (seq, x, y) => JSON.stringify({ v: 2, type: 'mouseMove', x, y, seq });
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  window.toHost({ type: 'offer', sdp: offer.sdp });
});

const evaluate = (f, arg) => page.evaluate(f, arg);
const allOpen = await evaluate(() => window.waitFor(() => pc.connectionState === 'connected' &&
  Object.values(window.channels).every((c) => c.readyState === 'open'), 15000));
toHost({ type: 'connected', ok: allOpen });

if (options.phase === 'sequence') {
  const sent = await evaluate(() => {
    channels.control.send('\u0000\u0001\u0002');
    channels.control.send(new Uint8Array(512));
    for (let seq = 1; seq <= 20; seq++) channels.control.send(mouseMove(seq, 100 + seq, 200));
    return 20;
  });
  toHost({ type: 'sequence', moves: sent });
}

if (options.phase === 'flood') {
  while (!floodAsked) await sleep(50);
  const report = await evaluate((count) => floodControl(pc, channels.control, { largeMessages: count, smallMessages: 5000 }),
    options.floodMessages ?? 600);
  toHost({ type: 'flood', ...report });
}

const end = Date.now() + 30000;
while (!done && Date.now() < end) {
  toHost({ type: 'waiting' });
  await sleep(200);
}
await browser.close();
process.exit(0);
