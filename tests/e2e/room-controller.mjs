// A browser controller that speaks room messages: headless Chromium offers
// (recvonly video, channels "control", "cursor" and "file"), exchanges
// "ice-servers", "sdp", "answer", "candidate" and "screen-info" with the host,
// greets on the control channel, moves the pointer, then leaves: with "bye"
// (the default), by closing its peer connection without a word ("end":"close")
// or by dying unannounced ("end":"kill"). With "move": false it leaves once video plays.
// With "hold": "key" or "button" it holds Backspace or the left button once
// video plays and dies with it held.
// Room messages go one JSON object {"room", "message"} per line: the host's
// on stdin, ours on stdout; reports are {"report": name, ...}.
//   node room-controller.mjs '{"room":"abc1234","move":{"x":100,"y":120}}'
//   node room-controller.mjs '{"room":"abc1234","move":false,"end":"kill"}'
import { createInterface } from 'node:readline';
import { openControllerPage, sleep } from './test-browser.mjs';

const options = JSON.parse(process.argv[2] ?? '{}');
const room = options.room;
const out = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const toHost = (message) => out({ room, message });
const report = (name, fields) => out({ report: name, ...fields });
const { browser, page, note } = await openControllerPage({ name: 'room-controller', limitMs: 60_000, toHost });

await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  window.seen = [];  // room-message types from the host, in order
  window.screenInfo = null;
  window.hellos = {};
  pc.addTransceiver('video', { direction: 'recvonly' });
  window.channels = {
    control: pc.createDataChannel('control', { ordered: true }),
    cursor: pc.createDataChannel('cursor', { ordered: false, maxRetransmits: 0 }),
    file: pc.createDataChannel('file', { ordered: true }),
  };
  for (const [label, channel] of Object.entries(window.channels)) {
    channel.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      const message = JSON.parse(e.data);
      if (message.type === 'hello' || message.type === 'file:hello') window.hellos[label] = message;
    };
  }
  pc.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
  relayCandidates(pc, (candidate) => window.toHost({ type: 'candidate', content: candidate }));
  window.fromHost = async (message) => {
    window.seen.push(message.type);
    if (message.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: message.content });
    else if (message.type === 'candidate') await pc.addIceCandidate(message.content);
    else if (message.type === 'screen-info') window.screenInfo = message.content;
  };
  window.toHost({ type: 'ice-servers', content: { iceServers: [] } });
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  window.toHost({ type: 'sdp', content: offer.sdp });
});

createInterface({ input: process.stdin }).on('line', (line) => {
  const { message } = JSON.parse(line);
  page.evaluate((m) => window.fromHost(m), message).catch((e) => note(`fromHost: ${e.message}`));
});

const connected = await page.evaluate(() => window.waitFor(() => pc.connectionState === 'connected' &&
  Object.values(window.channels).every((c) => c.readyState === 'open'), 15000));
const greeted = await page.evaluate(() => window.waitFor(() => window.hellos.control && window.hellos.file, 5000));
const session = await page.evaluate(() => ({ seen: window.seen, screenInfo: window.screenInfo,
  controlHello: window.hellos.control ?? null, fileHello: window.hellos.file ?? null }));
report('session', { connected, greeted, ...session });

// Video: frames decoded over two seconds once the picture is there.
const videoReady = await page.evaluate(() => window.waitFor(() => document.getElementById('v').videoWidth > 0, 10000));
const video = await page.evaluate(() => window.frameRate(pc, 2000));
report('video', { ready: videoReady, fps: video.fps, frames: video.frames, seconds: video.seconds });

if (options.hold) {
  // Holds a key (its first keyDown, then the browser's repeats, about 30 a
  // second) or a mouse button, then dies with it held.
  const sent = await page.evaluate(async (hold) => {
    const send = (message) => channels.control.send(JSON.stringify({ v: 2, ...message }));
    send({ type: 'hello', side: 'sender', capabilities: [] });
    if (hold === 'button') {
      send({ type: 'mouseDown', button: 'left', x: 200, y: 210 });
      return 1;
    }
    let keyDowns = 0;
    for (; keyDowns < 20; ++keyDowns) {
      send({ type: 'keyDown', code: 'Backspace', key: 'Backspace' });
      await new Promise((resolve) => setTimeout(resolve, 33));
    }
    await window.waitFor(() => channels.control.bufferedAmount === 0, 2000);
    return keyDowns;
  }, options.hold);
  report('killed', { sent });
  process.kill(process.pid, 'SIGKILL');
}

if (options.move !== false) {
  // Input: the controller's hello, then one pointer move.
  await page.evaluate((move) => {
    channels.control.send(JSON.stringify({ v: 2, type: 'hello', side: 'sender', capabilities: [] }));
    channels.control.send(JSON.stringify({ v: 2, type: 'mouseMove', x: move.x, y: move.y, seq: 1 }));
  }, options.move ?? { x: 100, y: 120 });
  report('moved', {});

  // Wait for the host to say the pointer landed.
  const hostLines = createInterface({ input: process.stdin });
  await new Promise((resolve) => {
    hostLines.on('line', (line) => { if (JSON.parse(line).message?.type === 'landed') resolve(); });
    setTimeout(resolve, 10000);
  });
}

const end = options.end ?? 'bye';
if (end === 'kill') {
  // Dies at once; its browser ends with the pipe that drove it.
  report('killed', {});
  process.kill(process.pid, 'SIGKILL');
}
if (end === 'close') {
  await page.evaluate(() => pc.close());
  report('closed', {});
} else {
  toHost({ type: 'bye', content: null });
  report('bye', {});
}
await sleep(300);
await browser.close();
process.exit(0);
