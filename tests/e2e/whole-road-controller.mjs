// The controller of the whole-road test: headless Chromium on the controller
// page that the signalling server serves, driven through its fields, buttons,
// picture and keyboard as a person would drive it.
//   node whole-road-controller.mjs '{"url":"http://127.0.0.1:<port>/controller",
//                                    "deviceId":"123456","accessCode":"ABC234"}'
// (the same JSON may come as the first line of stdin instead; "limitMs" sets
// the overall limit, 240000 by default). It links at once, then reports one
// JSON object per line on stdout: every event of the page ({"event": ...}:
// "linked", "refused" {code, message}, "connected", "hello", "screenInfo",
// "clipboard", "incomingOffer", "fileSent", "fileReceived", "bye" {by}, ...)
// and its own: "hellos" {control, file}, "video" {ready, fps, width, height,
// codec} (decoded frames per second over 3 s), "done" {cmd, ok, ...} after
// each command. Commands come one JSON object per line on stdin, run in order:
//   link {deviceId, accessCode}      link again (after a refusal or a bye)
//   move {x, y}, click {x, y, button?}, wheel {x, y, deltaX?, deltaY}
//                                    x and y in host screen pixels
//   key {key}                        a Playwright key name ("a", "Enter", "Shift+KeyB")
//   type {text}, clipboard {text}, requestClipboard
//   sendFile {path}, acceptIncoming {saveTo?}, bye, quit
//   video                            the picture measured again, as "video" after a link
//   inputDelay {points: [{x, y}...], keys, gapMs}
//                                    pointer moves to each host pixel, then `keys` presses of "a",
//                                    `gapMs` apart; reports each event (pointermove, keydown) as
//                                    "stamps": its time stamp "t" and the time the page handled
//                                    it, "handled", in ms since 1970
//   flood {largeMessages, smallMessages}
//                                    the flood of control-flood.js on the session's "control";
//                                    "flooding" as it starts, its report with "done"
//   kill                             the browser dies without a word ("done" first), at once
//                                    even while another command runs
// Every wait is bounded; the process ends on "quit" or "kill", at the end of
// stdin or at the overall limit.
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { controlFlood, launchBrowser, sleep } from './test-browser.mjs';

const out = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const input = createInterface({ input: process.stdin });
const lines = input[Symbol.asyncIterator]();
// "kill" acts at once, even while a command (a file being sent) is under way.
input.on('line', (line) => {
  if (line.trim() !== '{"cmd":"kill"}') return;
  out({ event: 'done', cmd: 'kill', ok: true });
  // Only the browser processes this driver started.
  execFileSync('pkill', ['-KILL', '-P', String(process.pid)]);
  process.exit(0);
});
const options = process.argv[2] ? JSON.parse(process.argv[2]) : JSON.parse((await lines.next()).value ?? '{}');

const { browser, note } = await launchBrowser({ name: 'whole-road controller', limitMs: options.limitMs ?? 240_000 });
const context = await browser.newContext({ viewport: { width: 1600, height: 1300 }, acceptDownloads: true });
const page = await context.newPage();
page.setDefaultTimeout(10000);
page.on('console', (m) => note(`page: ${m.text()}`));
// The flood goes on the "control" channel that the page made last.
await page.addInitScript(() => {
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, init) {
    const channel = create.call(this, label, init);
    if (label === 'control') window.floodTarget = { pc: this, channel };
    return channel;
  };
});
await page.addInitScript({ path: controlFlood });

// The page's events, printed and kept for the waits.
const seen = [];
const waiters = new Set();
await page.exposeFunction('onControllerEvent', (event) => {
  out(event);
  seen.push(event);
  for (const wake of [...waiters]) wake(event);
});

// The first event from index `from` of `seen` on that satisfies `match`, or
// null after `ms`.
function waitForEvent(match, ms, from = seen.length) {
  const early = seen.slice(from).find(match);
  if (early) return Promise.resolve(early);
  return new Promise((resolve) => {
    const finish = (event) => { waiters.delete(wake); clearTimeout(timer); resolve(event); };
    const wake = (event) => { if (match(event)) finish(event); };
    const timer = setTimeout(() => finish(null), ms);
    waiters.add(wake);
  });
}
const fieldsOf = ({ event, ...fields }) => fields;
const named = (name, fields = {}) => (e) => e.event === name && Object.entries(fields).every(([k, v]) => e[k] === v);

const controller = (f, arg) => page.evaluate(f, arg);

async function measureVideo(from) {
  const ready = !!(await waitForEvent(named('videoReady'), 15000, from));
  await sleep(1000);
  const first = await controller(() => window.korvalinthController.videoStats());
  const startedAt = Date.now();
  await sleep(3000);
  const last = await controller(() => window.korvalinthController.videoStats());
  const seconds = (Date.now() - startedAt) / 1000;
  if (!first || !last) return { ready, fps: 0, width: 0, height: 0, codec: '' };
  return { ready, fps: (last.frames - first.frames) / seconds, width: last.width, height: last.height, codec: last.codec };
}

async function link({ deviceId, accessCode }) {
  const from = seen.length;
  await page.fill('#device-id', String(deviceId));
  await page.fill('#access-code', String(accessCode));
  await page.click('#connect');
  const answer = await waitForEvent((e) => e.event === 'linked' || e.event === 'refused', 20000, from);
  if (!answer) return { ok: false, error: 'no answer to the link request' };
  if (answer.event === 'refused') return { ok: false, refused: answer.code, message: answer.message };
  const connected = !!(await waitForEvent(named('connected'), 20000, from));
  const hellos = {
    control: !!(await waitForEvent(named('hello', { channel: 'control' }), 10000, from)),
    file: !!(await waitForEvent(named('hello', { channel: 'file' }), 10000, from)),
  };
  out({ event: 'hellos', ...hellos });
  const video = await measureVideo(from);
  out({ event: 'video', ...video });
  return { ok: connected && hellos.control && hellos.file && video.ready, roomId: answer.roomId };
}

const answeredOffers = new Set();

async function pagePoint(x, y) {
  const point = await controller(([px, py]) => window.korvalinthController.clientPointFor(px, py), [x, y]);
  if (!point) throw new Error('no picture to point at');
  return point;
}

async function fill(selector, text, button) {
  await page.fill(selector, String(text));
  await page.click(button);
}

const commands = {
  link,
  async move({ x, y }) {
    const p = await pagePoint(x, y);
    await page.mouse.move(p.x, p.y);
    return { ok: true };
  },
  async click({ x, y, button = 'left' }) {
    const p = await pagePoint(x, y);
    await page.mouse.click(p.x, p.y, { button });
    return { ok: true };
  },
  async wheel({ x, y, deltaX = 0, deltaY }) {
    const p = await pagePoint(x, y);
    await page.mouse.move(p.x, p.y);
    await page.mouse.wheel(deltaX, deltaY);
    return { ok: true };
  },
  async key({ key }) {
    await page.focus('#screen');
    await page.keyboard.press(key);
    return { ok: true };
  },
  async type({ text }) {
    await fill('#text', text, '#send-text');
    return { ok: true };
  },
  async clipboard({ text }) {
    await fill('#clipboard', text, '#send-clipboard');
    return { ok: true };
  },
  async requestClipboard() {
    const from = seen.length;
    await page.click('#get-clipboard');
    const answer = await waitForEvent(named('clipboard'), 10000, from);
    return answer ? { ok: true, text: answer.text } : { ok: false, error: 'no clipboard from the host' };
  },
  async sendFile({ path }) {
    const from = seen.length;
    await page.setInputFiles('#file-pick', path);
    await page.click('#send-file');
    const end = await waitForEvent((e) => e.event === 'fileSent' || e.event === 'fileSendFailed', 120000, from);
    if (!end) return { ok: false, error: 'the send did not end' };
    return { ok: end.event === 'fileSent' && end.checksumOk === true, ...fieldsOf(end) };
  },
  async acceptIncoming({ saveTo }) {
    const offer = await waitForEvent((e) => e.event === 'incomingOffer' && !answeredOffers.has(e.id), 30000, 0);
    if (!offer) return { ok: false, error: 'no incoming offer' };
    answeredOffers.add(offer.id);
    const from = seen.length;
    await page.click('#accept-file');
    const end = await waitForEvent((e) => (e.event === 'fileReceived' || e.event === 'fileReceiveFailed') && e.id === offer.id,
      120000, from);
    if (!end) return { ok: false, error: 'the receive did not end' };
    if (end.event !== 'fileReceived') return { ok: false, ...fieldsOf(end) };
    if (saveTo) {
      const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#received-file')]);
      await download.saveAs(saveTo);
    }
    return { ok: true, ...fieldsOf(end) };
  },
  async inputDelay({ points, keys, gapMs }) {
    const targets = await controller((list) => list.map((p) => window.korvalinthController.clientPointFor(p.x, p.y)), points);
    if (targets.some((p) => !p)) return { ok: false, error: 'no picture to point at' };
    await controller(() => {
      window.inputStamps = [];
      const screen = document.getElementById('screen');
      const stamp = (e) => window.inputStamps.push({
        type: e.type, t: performance.timeOrigin + e.timeStamp, handled: performance.timeOrigin + performance.now() });
      for (const type of ['pointermove', 'keydown']) screen.addEventListener(type, stamp, { capture: true });
    });
    for (const p of targets) {
      await page.mouse.move(p.x, p.y);
      await sleep(gapMs);
    }
    await page.focus('#screen');
    for (let i = 0; i < keys; i++) {
      await page.keyboard.press('a');
      await sleep(gapMs);
    }
    await sleep(200);
    return { ok: true, stamps: await controller(() => window.inputStamps) };
  },
  async flood({ largeMessages, smallMessages }) {
    out({ event: 'flooding' });
    const report = await controller((plan) => floodControl(floodTarget.pc, floodTarget.channel, plan),
      { largeMessages, smallMessages });
    return { ok: report.drained && report.open === 'open', ...report };
  },
  async video() {
    return { ok: true, ...(await measureVideo(0)) };
  },
  async bye() {
    const from = seen.length;
    await page.click('#disconnect');
    return { ok: !!(await waitForEvent(named('bye'), 5000, from)) };
  },
};

async function quit(code) {
  await browser.close().catch(() => {});
  process.exit(code);
}

await page.goto(options.url);
if (options.deviceId !== undefined) out({ event: 'done', cmd: 'link', ...(await link(options)) });

for (;;) {
  const { value: line, done } = await lines.next();
  if (done) break;
  if (line.trim() === '') continue;
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    out({ event: 'done', cmd: null, ok: false, error: 'not JSON' });
    continue;
  }
  if (command.cmd === 'quit') break;
  const run = commands[command.cmd];
  if (!run) {
    out({ event: 'done', cmd: command.cmd, ok: false, error: 'unknown command' });
    continue;
  }
  try {
    out({ event: 'done', cmd: command.cmd, ...(await run(command)) });
  } catch (error) {
    out({ event: 'done', cmd: command.cmd, ok: false, error: error.message });
  }
}
await quit(0);
