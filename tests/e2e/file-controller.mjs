// A browser controller that speaks the file protocol (version 1) on the "file"
// channel, for the file-transfer end-to-end test. Headless Chromium offers
// (recvonly video and the "file" channel), the host under test answers;
// checksums are WebCrypto SHA-256. Messages go one JSON object per line: the
// host's on stdin, ours on stdout. File contents follow a pattern both sides
// compute: byte i of a file with seed s is (i * 31 + s * 7 + (i >> 8)) & 255.
//   node file-controller.mjs '{"sizes":[1,65536]}'
// With "benchSize" it only times one upload and one download of that size
// (random content) and reports {"type":"bench",...}.
//   node file-controller.mjs '{"benchSize":268435456}'
// With "hostile" (a list of modes, see `hostileRun`) it sends chunk frames
// that break the protocol in one way each and reports {"type":"hostile",...}.
//   node file-controller.mjs '{"hostile":["swapped","skipped"]}'
// With "transfers" it only runs those (random content), each bounded by
// "stepMs" and ended early when the connection fails or the channel closes,
// and reports each outcome with the SHA-256 this side sent or received and
// every state change of the connection (epoch ms) as {"type":"files",...}.
//   node file-controller.mjs '{"transfers":[{"direction":"up","size":1048576}],"stepMs":60000}'
import { createInterface } from 'node:readline';
import { openControllerPage } from './test-browser.mjs';

const options = JSON.parse(process.argv[2] ?? '{}');
const toHost = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const { browser, page, note } = await openControllerPage({ name: 'file controller', limitMs: 200_000, toHost });

await page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  const file = pc.createDataChannel('file', { ordered: true });
  file.binaryType = 'arraybuffer';
  file.bufferedAmountLowThreshold = 1 << 20;
  window.file = file;
  const inbox = [];
  let wake = null;
  file.onmessage = (e) => {
    inbox.push(typeof e.data === 'string' ? JSON.parse(e.data) : new Uint8Array(e.data));
    if (wake) wake();
  };
  // The first message that satisfies `match`, taken out of the inbox.
  window.next = async (match, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const at = inbox.findIndex(match);
      if (at >= 0) return inbox.splice(at, 1)[0];
      if (Date.now() > end) throw new Error('timed out waiting for a file message');
      await new Promise((r) => { wake = r; setTimeout(r, 100); });
    }
  };
  relayCandidates(pc, (candidate) => window.toHost({ type: 'candidate', ...candidate }));
  window.fromHost = async (message) => {
    if (message.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    else if (message.type === 'candidate') await pc.addIceCandidate(message);
  };
  const isText = (type, id) => (m) => !(m instanceof Uint8Array) && m.type === type && (id === undefined || m.id === id);
  const sendText = (message) => file.send(JSON.stringify({ v: 1, ...message }));
  const drain = async () => {
    while (file.bufferedAmount > (4 << 20)) await new Promise((r) => { file.onbufferedamountlow = r; setTimeout(r, 50); });
  };
  // The protocol steps of both runs.
  window.proto = {
    isText,
    isAnswer: (id, types) => (m) => !(m instanceof Uint8Array) && m.id === id && types.includes(m.type),
    sendText,
    // Waits for the channel and exchanges hellos; the host's hello, or null.
    start: async () => {
      const opened = await new Promise((resolve) => {
        if (file.readyState === 'open') resolve(true);
        file.onopen = () => resolve(true);
        setTimeout(() => resolve(false), 15000);
      });
      if (!opened) return null;
      const hello = await window.next(isText('file:hello'), 10000);
      sendText({ type: 'file:hello', id: 'session', endpointRole: 'controller', capabilities: ['send', 'receive'],
        maxFileSize: 536870912, maxMessageSize: 262144 });
      return hello;
    },
    // Sends `bytes` in chunks of `chunkSize`, pausing while the channel holds more than 4 MiB.
    stream: async (id, bytes, chunkSize) => {
      for (let offset = 0, seq = 0; offset < bytes.length; offset += chunkSize, seq++) {
        await drain();
        file.send(window.encodeChunkFrame(id, seq, offset, bytes.subarray(offset, Math.min(bytes.length, offset + chunkSize))));
      }
    },
    // Receives the chunks of `offer`: the file and whether every header came in
    // order, or null at a frame that cannot be read.
    receive: async (offer) => {
      const bytes = new Uint8Array(offer.size);
      let received = 0;
      let inOrder = true;
      for (let seq = 0; received < offer.size; seq++) {
        const chunk = window.decodeChunkFrame(await window.next((m) => m instanceof Uint8Array, 60000));
        if (!chunk) return null;
        const { header, payload } = chunk;
        inOrder = inOrder && header.id === offer.id && header.seq === seq && header.offset === received;
        bytes.set(payload, header.offset);
        received += payload.length;
      }
      return { bytes, inOrder };
    },
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  window.toHost({ type: 'offer', sdp: offer.sdp });
});

const hostLines = createInterface({ input: process.stdin });
hostLines.on('line', (line) => {
  page.evaluate((m) => window.fromHost(m), JSON.parse(line)).catch((e) => note(`fromHost: ${e.message}`));
});
hostLines.on('close', () => { browser.close().finally(() => process.exit(0)); });

// One upload and one download of `size` random bytes, each timed from the
// acceptance to the completion.
const bench = async (size) => {
  const { isText, isAnswer, sendText, start, stream, receive } = window.proto;
  if (!(await start())) return { error: 'the file channel did not open' };
  const upload = new Uint8Array(size);
  for (let offset = 0; offset < size; offset += 65536) crypto.getRandomValues(upload.subarray(offset, offset + 65536));
  const digest = await window.sha256Hex(upload);
  const id = crypto.randomUUID();
  sendText({ type: 'file:offer', id, name: 'bench-up.bin', size, sha256: digest });
  const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
  if (answer.type !== 'file:accept') return { error: `upload answered ${answer.type}` };
  let started = Date.now();
  await stream(id, upload, answer.chunkSize);
  const end = await window.next(isAnswer(id, ['file:complete', 'file:error']), 180000);
  const uploadMs = Date.now() - started;
  window.toHost({ type: 'send-request', size, seed: 1 });
  const offer = await window.next(isText('file:offer'), 120000);
  sendText({ type: 'file:accept', id: offer.id, chunkSize: 65536 });
  started = Date.now();
  const got = await receive(offer);
  if (!got) return { error: 'a chunk frame cannot be read' };
  const downloadOk = got.inOrder && (await window.sha256Hex(got.bytes)) === offer.sha256;
  sendText({ type: 'file:complete', id: offer.id, receivedBytes: size, sha256: offer.sha256, savedAs: offer.name });
  return { uploadMs, uploadOk: end.type === 'file:complete' && end.sha256 === digest, downloadMs: Date.now() - started,
    downloadOk };
};

if (options.benchSize) {
  const result = await page.evaluate(bench, options.benchSize).catch((e) => ({ error: e.message }));
  toHost({ type: 'bench', ...result });
  await browser.close();
  process.exit(0);
}

// ---- Hostile chunk frames ----
// Each mode breaks the chunk stream of one transfer in one way; the host must
// end only that transfer. Every case then ends on a barrier (an offer of 0
// bytes, which an idle host refuses "too_large" and a busy one "busy": its
// answer also proves the host handled all sent before), asks the host to check
// its side ({"type":"check","mode"}, answered by {"type":"checked"} on stdin)
// and moves an upload and a download over the same channel, each checked whole.
const hostileRun = async (modes) => {
  const { isText, isAnswer, sendText, start, stream, receive } = window.proto;
  const file = window.file;
  const frame = window.encodeChunkFrame;
  const sha = window.sha256Hex;
  // Every text message the host sends, in order, beside the inbox.
  const seen = [];
  const inboxHandler = file.onmessage;
  file.onmessage = (e) => {
    if (typeof e.data === 'string') seen.push(JSON.parse(e.data));
    inboxHandler(e);
  };
  let hostChecked = () => {};
  const relayFromHost = window.fromHost;
  window.fromHost = async (m) => (m.type === 'checked' ? hostChecked() : relayFromHost(m));
  const checkHost = (mode) => new Promise((resolve) => {
    hostChecked = () => resolve(true);
    setTimeout(() => resolve(false), 15000);
    window.toHost({ type: 'check', mode });
  });

  const randomBytes = (size) => {
    const bytes = new Uint8Array(size);
    for (let offset = 0; offset < size; offset += 65536) crypto.getRandomValues(bytes.subarray(offset, offset + 65536));
    return bytes;
  };
  const chunkSize = 65536;
  // Pauses while the channel holds more than 4 MiB, as a real sender does.
  const sendChunks = async (id, bytes, seqs) => {
    for (const seq of seqs) {
      while (file.bufferedAmount > (4 << 20)) await new Promise((r) => setTimeout(r, 10));
      file.send(frame(id, seq, seq * chunkSize, bytes.subarray(seq * chunkSize, (seq + 1) * chunkSize)));
    }
  };
  // 0 to count - 1 with `at` and `at` + 1 swapped.
  const inOrderSwapping = (count, at) =>
    [...Array(count).keys()].map((s) => (s === at ? at + 1 : s === at + 1 ? at : s));
  const offerUpload = async (name, bytes, size = bytes.length) => {
    const id = crypto.randomUUID();
    sendText({ type: 'file:offer', id, name, size, sha256: await sha(bytes.subarray(0, size)) });
    const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
    return { id, accepted: answer.type === 'file:accept', chunkSize: answer.chunkSize };
  };
  const barrier = async () => {
    const id = crypto.randomUUID();
    sendText({ type: 'file:offer', id, name: 'barrier.bin', size: 0, sha256: '0'.repeat(64) });
    const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
    return { id, answer: answer.reason ?? answer.code ?? answer.type };
  };
  let seed = 100;
  // A download of `size` bytes; `meanwhile` runs once it is accepted. Whether
  // every chunk came in order and matched the offered checksum.
  const download = async (size, meanwhile = async () => {}) => {
    window.toHost({ type: 'send-request', size, seed: ++seed });
    const offer = await window.next(isText('file:offer'), 30000);
    sendText({ type: 'file:accept', id: offer.id, chunkSize });
    const [got] = await Promise.all([receive(offer), meanwhile(offer)]);
    const whole = !!got && got.inOrder && (await sha(got.bytes)) === offer.sha256;
    sendText({ type: 'file:complete', id: offer.id, receivedBytes: size, sha256: offer.sha256, savedAs: offer.name });
    return { id: offer.id, whole };
  };

  // Five chunks: four of 65536 bytes and one of 37856.
  const fileSize = 300000;
  const upload = (send, { size = fileSize, offered = size } = {}) => async (name) => {
    const bytes = randomBytes(size);
    const { id, accepted } = await offerUpload(name, bytes, offered);
    if (accepted) await send(id, bytes);
    return { id, accepted, sha256: await sha(bytes.subarray(0, offered)) };
  };
  const cases = {
    swapped: upload((id, bytes) => sendChunks(id, bytes, inOrderSwapping(5, 1))),
    // 32 MiB streamed whole with chunks 300 and 301 swapped: the host refuses
    // with 18 MiB written and the rest still arriving.
    swappedMidStream: upload((id, bytes) => sendChunks(id, bytes, inOrderSwapping(512, 300)), { size: 32 << 20 }),
    skipped: upload((id, bytes) => sendChunks(id, bytes, [0, 1, 3, 4])),
    repeated: upload((id, bytes) => sendChunks(id, bytes, [0, 1, 1, 2, 3, 4])),
    otherId: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0]);
      await sendChunks(crypto.randomUUID(), bytes, [1]);
      await sendChunks(id, bytes, [1, 2, 3, 4]);
    }),
    // The second chunk's header wrong in one field only.
    wrongSeq: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0]);
      file.send(frame(id, 2, chunkSize, bytes.subarray(chunkSize, 2 * chunkSize)));
    }),
    wrongOffset: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0]);
      file.send(frame(id, 1, chunkSize + 1, bytes.subarray(chunkSize + 1, 2 * chunkSize + 1)));
    }),
    // 100000 bytes offered, the second chunk carries 65536.
    beyondSize: upload((id, bytes) => sendChunks(id, bytes, [0, 1]), { size: 2 * chunkSize, offered: 100000 }),
    afterCancel: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0, 1]);
      sendText({ type: 'file:cancel', id, reason: 'user_cancelled' });
      await sendChunks(id, bytes, [2, 3, 4]);
    }),
    // The host's user cancels after the first chunk; the rest follows.
    afterHostCancel: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0]);
      window.toHost({ type: 'cancel-request' });
      await window.next(isAnswer(id, ['file:cancel', 'file:error']), 30000);
      await sendChunks(id, bytes, [1, 2, 3, 4]);
    }),
    // The last chunk again, then one past the end.
    afterComplete: upload(async (id, bytes) => {
      await sendChunks(id, bytes, [0, 1, 2, 3, 4]);
      await window.next(isAnswer(id, ['file:complete', 'file:error']), 30000);
      await sendChunks(id, bytes, [4]);
      file.send(frame(id, 5, fileSize, randomBytes(1000)));
    }),
    // Chunks of a transfer that was never offered, while nothing runs.
    notActive: async () => {
      const id = crypto.randomUUID();
      await sendChunks(id, randomBytes(fileSize), [0, 1]);
      return { id, accepted: false };
    },
    // While the host sends, chunk frames of that transfer and of another.
    duringDownload: () => download(4 << 20, async (offer) => {
      await sendChunks(offer.id, randomBytes(chunkSize), [0]);
      await sendChunks(crypto.randomUUID(), randomBytes(chunkSize), [0]);
    }),
  };

  const runCase = async (mode) => {
    const from = seen.length;
    const result = await cases[mode](`case-${mode}.bin`);
    const sent = Date.now();
    const after = await barrier();
    const idleMs = Date.now() - sent;
    // Progress reports left out: how many depends on how far a stream got.
    const hostSent = seen.slice(from).filter((m) => m.id !== after.id && m.type !== 'file:progress');
    const checkedByHost = await checkHost(mode);
    const bytes = randomBytes(70000);
    const digest = await sha(bytes);
    const next = await offerUpload(`next-${mode}.bin`, bytes);
    if (next.accepted) await stream(next.id, bytes, next.chunkSize);
    const nextEnd = next.accepted ? await window.next(isAnswer(next.id, ['file:complete', 'file:error']), 30000) : {};
    const nextDownload = await download(70000);
    return {
      mode, ...result, barrier: after.answer, idleMs, checkedByHost,
      hostSent: hostSent.map((m) => [m.type, m.code ?? m.reason].filter(Boolean).join(':')),
      idsOk: hostSent.every((m) => m.id === result.id),
      nextUpload: { answer: nextEnd.type, savedAs: nextEnd.savedAs, sha256: digest,
        checksumOk: nextEnd.sha256 === digest },
      nextDownloadWhole: nextDownload.whole,
      finalBarrier: (await barrier()).answer,
    };
  };

  if (!(await start())) return { error: 'the file channel did not open' };
  // A case that times out ends the run: the channel's state is unknown after it.
  const results = [];
  for (const mode of modes) {
    try {
      results.push(await runCase(mode));
    } catch (e) {
      results.push({ mode, error: e.message });
      break;
    }
  }
  return { cases: results };
};

if (options.hostile) {
  const result = await page.evaluate(hostileRun, options.hostile).catch((e) => ({ error: e.message }));
  toHost({ type: 'hostile', ...result });
  await browser.close();
  process.exit(0);
}

// One transfer after another until one fails.
const transfers = async ({ transfers: steps, stepMs }) => {
  const { isText, isAnswer, sendText, start, stream, receive } = window.proto;
  const { pc, file } = window;
  const states = [];
  const noteState = (what) => states.push({ at: Date.now(), what, connection: pc.connectionState,
    ice: pc.iceConnectionState, channel: file.readyState });
  let lose;
  const lost = new Promise((resolve) => { lose = resolve; });
  pc.onconnectionstatechange = () => {
    noteState('connection');
    if (['failed', 'closed'].includes(pc.connectionState)) lose(`connection ${pc.connectionState}`);
  };
  pc.oniceconnectionstatechange = () => noteState('ice');
  file.onclose = () => { noteState('channel'); lose('channel closed'); };
  if (!(await start())) return { error: 'the file channel did not open' };
  const up = async (name, size) => {
    const bytes = new Uint8Array(size);
    for (let offset = 0; offset < size; offset += 65536) crypto.getRandomValues(bytes.subarray(offset, offset + 65536));
    const sha256 = await window.sha256Hex(bytes);
    const id = crypto.randomUUID();
    sendText({ type: 'file:offer', id, name, size, sha256 });
    const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
    if (answer.type !== 'file:accept') return { answer: answer.type, sha256 };
    await stream(id, bytes, answer.chunkSize);
    const end = await window.next(isAnswer(id, ['file:complete', 'file:error']), stepMs);
    return { answer: end.type, sha256, hostSha256: end.sha256, savedAs: end.savedAs };
  };
  const down = async (size, seed) => {
    window.toHost({ type: 'send-request', size, seed });
    const offer = await window.next(isText('file:offer'), 30000);
    sendText({ type: 'file:accept', id: offer.id, chunkSize: 65536 });
    const got = await receive(offer);
    if (!got) return { answer: 'unreadable chunk frame' };
    const sha256 = await window.sha256Hex(got.bytes);
    sendText({ type: 'file:complete', id: offer.id, receivedBytes: size, sha256, savedAs: offer.name });
    return { answer: 'file:complete', sha256, offerSha256: offer.sha256, inOrder: got.inOrder };
  };
  const results = [];
  for (const [index, { direction, size }] of steps.entries()) {
    const startedAt = Date.now();
    const step = direction === 'up' ? up(`up-${index + 1}.bin`, size) : down(size, index + 1);
    const limit = new Promise((resolve) => setTimeout(() => resolve({ error: 'step time limit' }), stepMs));
    const outcome = await Promise.race([step.catch((e) => ({ error: e.message })), limit,
      lost.then((why) => ({ error: why }))]);
    results.push({ direction, size, startedAt, endedAt: Date.now(), ...outcome });
    if (outcome.error) break;
  }
  noteState('end');
  return { results, states };
};

if (options.transfers) {
  const result = await page.evaluate(transfers, options).catch((e) => ({ error: e.message }));
  toHost({ type: 'files', ...result });
  await browser.close();
  process.exit(0);
}

const report = await page.evaluate(async (sizes) => {
  const { isText, isAnswer, sendText, start, stream, receive } = window.proto;
  const file = window.file;
  const sha = window.sha256Hex;
  const pattern = (size, seed) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31 + seed * 7 + (i >>> 8)) & 255;
    return bytes;
  };
  const frame = window.encodeChunkFrame;
  const hello = await start();
  const opened = hello !== null;
  if (!opened) return { opened };

  const upload = async (name, size, seed, wrongChecksum = false) => {
    const bytes = pattern(size, seed);
    const digest = wrongChecksum ? '0'.repeat(64) : await sha(bytes);
    const id = crypto.randomUUID();
    sendText({ type: 'file:offer', id, name, size, sha256: digest });
    const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
    if (answer.type !== 'file:accept') return { name, size, answer: answer.type, reason: answer.reason ?? answer.code };
    const started = Date.now();
    await stream(id, bytes, answer.chunkSize);
    const end = await window.next(isAnswer(id, ['file:complete', 'file:error']), 120000);
    return { name, size, answer: end.type, reason: end.code, savedAs: end.savedAs, checksumOk: end.sha256 === digest,
      ms: Date.now() - started };
  };

  const download = async (size, seed) => {
    window.toHost({ type: 'send-request', size, seed });
    const offer = await window.next(isText('file:offer'), 30000);
    sendText({ type: 'file:accept', id: offer.id, chunkSize: 65536 });
    const started = Date.now();
    const got = await receive(offer);
    if (!got) return { size, inOrder: false };
    const { bytes, inOrder } = got;
    const received = bytes.length;
    const digest = await sha(bytes);
    sendText({ type: 'file:complete', id: offer.id, receivedBytes: received, sha256: digest, savedAs: offer.name });
    return { size, inOrder, offerChecksumOk: digest === offer.sha256,
      contentOk: digest === await sha(pattern(size, seed)), ms: Date.now() - started };
  };

  const uploads = [];
  const downloads = [];
  let seed = 0;
  for (const size of sizes) uploads.push(await upload(`up-${size}.bin`, size, ++seed));
  for (const size of sizes) downloads.push(await download(size, ++seed));
  const mismatch = await upload('mismatch.bin', 100000, ++seed, true);
  const decline = await upload('decline.bin', 1000, ++seed);

  // The controller withdraws a running upload after a few chunks.
  const cancelUpload = async () => {
    const bytes = pattern(5 << 20, ++seed);
    const id = crypto.randomUUID();
    sendText({ type: 'file:offer', id, name: 'cancel-up.bin', size: bytes.length, sha256: await sha(bytes) });
    const answer = await window.next(isAnswer(id, ['file:accept', 'file:reject', 'file:error']), 30000);
    if (answer.type !== 'file:accept') return { answer: answer.type };
    for (let seq = 0; seq < 10; seq++) file.send(frame(id, seq, seq * 65536, bytes.subarray(seq * 65536, (seq + 1) * 65536)));
    sendText({ type: 'file:cancel', id, reason: 'user_cancelled' });
    return { answer: answer.type };
  };
  // The host's user cancels a running download after its first chunk.
  const cancelDownload = async () => {
    // Large enough that the relayed cancel reaches the host long before the last chunk would.
    window.toHost({ type: 'send-request', size: 256 << 20, seed: ++seed });
    const offer = await window.next(isText('file:offer'), 30000);
    sendText({ type: 'file:accept', id: offer.id, chunkSize: 65536 });
    await window.next((m) => m instanceof Uint8Array, 30000);
    window.toHost({ type: 'cancel-request' });
    const cancel = await window.next(isAnswer(offer.id, ['file:cancel']), 30000);
    return { reason: cancel.reason };
  };
  const cancelledUpload = await cancelUpload();
  const cancelledDownload = await cancelDownload();
  // Both ends are idle again.
  const afterCancels = await upload('after-cancels.bin', 70000, ++seed);
  return { opened, hostHello: hello, uploads, downloads, mismatch, decline, cancelledUpload, cancelledDownload,
    afterCancels };
}, options.sizes ?? [1]).catch((e) => ({ error: e.message }));

toHost({ type: 'files', ...report });
await browser.close();
process.exit(0);
