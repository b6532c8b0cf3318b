// What a hostile controller floods "control" with, for the browser
// controllers of the tests (injected into their pages). window.floodControl
// first tries one message larger than the host takes (the browser refuses
// it), then sends `largeMessages` messages of the largest size the host
// takes (their types long and holding a newline) with `smallMessages` short
// ones that are no JSON spread evenly among them, and last a mouseMove with
// seq 1000 at 1500,900. No more than 4 MiB
// wait in the browser at a time. It resolves to what was sent.
'use strict';

window.floodControl = async (pc, channel, { largeMessages, smallMessages }) => {
  const paced = async (message) => {
    while (channel.bufferedAmount > 4 * 1024 * 1024) await new Promise((r) => setTimeout(r, 2));
    channel.send(message);
  };
  const maxMessageSize = pc.sctp ? pc.sctp.maxMessageSize : 0;
  let refusedOversize = '';
  try {
    channel.send(new Uint8Array(maxMessageSize + 1));
  } catch (e) {
    refusedOversize = e.message;
  }
  const head = '{"v":2,"type":"';
  // An escaped newline: the type the host reads holds a real one.
  const forged = '\\n2026-01-01 00:00:00.000 [ERROR] [rtc] forged line';
  const type = 'A'.repeat(maxMessageSize - head.length - forged.length - 2) + forged;
  const largest = head + type + '"}';
  const versionOne = largest.replace('"v":2', '"v":1');
  let bytes = 0;
  let small = 0;
  const sendSmall = async (count) => {
    for (let k = 0; k < count; k++) await paced(`garbage ${small++}\n`);
  };
  const smallPerLarge = largeMessages > 0 ? Math.floor(smallMessages / largeMessages) : 0;
  const started = Date.now();
  for (let i = 0; i < largeMessages; i++) {
    const message = i % 2 ? versionOne : largest;
    await paced(message);
    bytes += message.length;
    await sendSmall(smallPerLarge);
  }
  await sendSmall(smallMessages - small);
  await paced(JSON.stringify({ v: 2, type: 'mouseMove', x: 1500, y: 900, seq: 1000 }));
  const drained = await window.waitFor(() => channel.bufferedAmount === 0, 30000);
  return { maxMessageSize, messageBytes: largest.length, refusedOversize, bytes, drained,
    messages: largeMessages + smallMessages + 1,
    seconds: (Date.now() - started) / 1000, open: channel.readyState };
};
