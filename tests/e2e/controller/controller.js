// The Korvalinth browser controller. It links to a host by Device ID and
// Access Code through the signalling server, offers a WebRTC session
// (receive-only video, the channels "control", "cursor" and "file"), shows
// the host's screen, sends pointer, wheel, keys, typed text and clipboard text
// (control protocol version 2) and sends and receives files (file protocol
// version 1, checked with SHA-256).
//
// Whoever drives the page learns what happens through
// window.onControllerEvent({event, ...}), when that function exists;
// window.korvalinthController gives it the picture's geometry and statistics.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const ui = {
    form: $('link-form'), deviceId: $('device-id'), accessCode: $('access-code'), connect: $('connect'),
    disconnect: $('disconnect'), status: $('status'), screen: $('screen'), sessionTools: $('session-tools'),
    text: $('text'), sendText: $('send-text'), clipboard: $('clipboard'), sendClipboard: $('send-clipboard'),
    getClipboard: $('get-clipboard'), fileTools: $('file-tools'), filePick: $('file-pick'), sendFile: $('send-file'),
    cancelFile: $('cancel-file'), fileProgress: $('file-progress'), incoming: $('incoming'),
    incomingText: $('incoming-text'), acceptFile: $('accept-file'), declineFile: $('decline-file'),
    receivedFile: $('received-file'),
  };

  const MAX_TEXT_BYTES = 4096;
  const MAX_CLIPBOARD_BYTES = 65536;
  const MAX_FILE_SIZE = 536870912;
  const MAX_MESSAGE_SIZE = 262144;
  const CHUNK_SIZE = 65536;
  const BUFFERED_HIGH = 4 << 20;

  const emit = (event, fields = {}) => {
    if (typeof window.onControllerEvent === 'function') window.onControllerEvent({ event, ...fields });
  };
  const showStatus = (text) => { ui.status.textContent = text; };
  const utf8Length = (text) => new TextEncoder().encode(text).length;

  let socket = null;
  // The current link: its room, peer connection, channels and what the host said.
  let link = null;

  function signalling() {
    if (socket) return socket;
    socket = io({ auth: { role: 'controller' } });
    socket.on('room-message', (payload) => {
      if (link && payload && payload.room === link.room) enqueueRoomMessage(link, payload.message);
    });
    socket.on('connect_error', (error) => showStatus(`Signalling server: ${error.message}`));
    socket.on('disconnect', (reason) => { if (link) showStatus(`Signalling connection lost (${reason})`); });
    return socket;
  }

  function setLinked(linked) {
    ui.connect.disabled = linked;
    ui.deviceId.disabled = linked;
    ui.accessCode.disabled = linked;
    ui.disconnect.disabled = !linked;
    ui.sessionTools.disabled = !linked;
    ui.fileTools.disabled = !linked;
  }

  // ---- Linking -----------------------------------------------------------

  async function linkTo(deviceId, accessCode) {
    ui.connect.disabled = true;
    showStatus(`Linking to ${deviceId}…`);
    let answer;
    try {
      answer = await signalling().timeout(15000).emitWithAck('link-device', { deviceId, accessCode });
    } catch {
      answer = { status: 'error', code: 'NO_ANSWER', message: 'The signalling server did not answer' };
    }
    if (!answer || answer.status !== 'success' || typeof answer.roomId !== 'string') {
      const code = answer && typeof answer.code === 'string' ? answer.code : 'ERROR';
      const message = answer && typeof answer.message === 'string' ? answer.message : '';
      showStatus(`Refused: ${code}${message ? ` (${message})` : ''}`);
      emit('refused', { code, message });
      ui.connect.disabled = false;
      return;
    }
    setLinked(true);
    emit('linked', { roomId: answer.roomId });
    await startSession(answer.roomId);
  }

  function sendRoomMessage(current, type, content) {
    socket.emit('room-message', { room: current.room, message: { type, content } });
  }

  async function startSession(room) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const current = {
      room, pc, screen: null, seq: 0, remoteSet: false, earlyCandidates: [], queue: Promise.resolve(),
      fileWork: Promise.resolve(),
      channels: {
        control: pc.createDataChannel('control', { ordered: true }),
        cursor: pc.createDataChannel('cursor', { ordered: false, maxRetransmits: 0 }),
        file: pc.createDataChannel('file', { ordered: true }),
      },
      outgoing: null, incoming: null,
    };
    link = current;
    pc.addTransceiver('video', { direction: 'recvonly' });
    relayCandidates(pc, (candidate) => sendRoomMessage(current, 'candidate', candidate));
    pc.ontrack = (e) => { ui.screen.srcObject = new MediaStream([e.track]); };
    pc.onconnectionstatechange = () => {
      emit('connection', { state: pc.connectionState });
      reportConnected(current);
      if (pc.connectionState === 'failed' && link === current) endLink('connection lost');
    };
    const { control, file } = current.channels;
    control.onopen = () => {
      sendControl({ type: 'hello', side: 'sender', capabilities: ['wheel', 'clipboardText'] });
      reportConnected(current);
    };
    control.onmessage = (e) => handleControlMessage(current, e.data);
    current.channels.cursor.onopen = () => reportConnected(current);
    file.binaryType = 'arraybuffer';
    file.bufferedAmountLowThreshold = 1 << 20;
    file.onopen = () => {
      sendFileMessage(current, { type: 'file:hello', id: 'session', endpointRole: 'controller',
        capabilities: ['send', 'receive'], maxFileSize: MAX_FILE_SIZE, maxMessageSize: MAX_MESSAGE_SIZE });
      reportConnected(current);
    };
    file.onmessage = (e) => handleFileMessage(current, e.data);

    showStatus('Linked; starting the session…');
    sendRoomMessage(current, 'ice-servers', { iceServers: [] });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    sendRoomMessage(current, 'sdp', offer.sdp);
  }

  function reportConnected(current) {
    if (current.reportedConnected || current.pc.connectionState !== 'connected') return;
    if (!Object.values(current.channels).every((c) => c.readyState === 'open')) return;
    current.reportedConnected = true;
    showStatus('Connected');
    emit('connected', { roomId: current.room });
  }

  // Room messages are handled one at a time, in arrival order.
  function enqueueRoomMessage(current, message) {
    current.queue = current.queue.then(() => handleRoomMessage(current, message))
      .catch((error) => emit('error', { where: 'room-message', message: String(error) }));
  }

  async function handleRoomMessage(current, message) {
    if (link !== current || !message || typeof message !== 'object') return;
    const content = message.content;
    switch (message.type) {
      case 'answer':
        await current.pc.setRemoteDescription({ type: 'answer', sdp: String(content) });
        current.remoteSet = true;
        for (const candidate of current.earlyCandidates.splice(0)) await current.pc.addIceCandidate(candidate);
        break;
      case 'candidate':
        if (!content || typeof content.candidate !== 'string') break;
        if (current.remoteSet) await current.pc.addIceCandidate(content);
        else current.earlyCandidates.push(content);
        break;
      case 'screen-info':
        if (content && Number.isInteger(content.width) && Number.isInteger(content.height)) {
          current.screen = { width: content.width, height: content.height };
          emit('screenInfo', current.screen);
        }
        break;
      case 'error':
        showStatus(`The host reported: ${String(content)}`);
        emit('hostError', { message: String(content) });
        break;
      case 'ping':
        sendRoomMessage(current, 'pong', null);
        break;
      case 'bye':
        endLink('host');
        break;
      default:
        break;
    }
  }

  function endLink(by) {
    const current = link;
    if (!current) return;
    link = null;
    if (by !== 'host') sendRoomMessage(current, 'bye', null);
    if (current.outgoing) deliver(current.outgoing, { type: 'closed' });
    current.pc.close();
    ui.screen.srcObject = null;
    ui.incoming.hidden = true;
    ui.fileProgress.textContent = '';
    setLinked(false);
    showStatus(by === 'host' ? 'The host ended the session' : by === 'controller' ? 'Disconnected' : `Ended: ${by}`);
    emit('bye', { by });
  }

  // ---- Control protocol --------------------------------------------------

  function sendControl(message, label = 'control') {
    const channel = link && link.channels[label];
    if (channel && channel.readyState === 'open') channel.send(JSON.stringify({ v: 2, ...message }));
  }

  function handleControlMessage(current, data) {
    let message;
    try { message = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data)); } catch { return; }
    if (!message || message.v !== 2) return;
    if (message.type === 'hello') {
      current.hostHello = message;
      emit('hello', { channel: 'control', hello: message });
    } else if (message.type === 'clipboard:set' && typeof message.text === 'string') {
      ui.clipboard.value = message.text;
      showStatus('Received the host clipboard');
      emit('clipboard', { text: message.text });
    }
  }

  // Where the host's picture lies inside the video element (object-fit:
  // contain) and the size of the screen it shows.
  function pictureGeometry() {
    const video = ui.screen;
    if (!link || !video.videoWidth || !video.videoHeight) return null;
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    const screen = link.screen || { width: video.videoWidth, height: video.videoHeight };
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height, screen };
  }

  // The host screen point under a page point, or null outside the picture.
  function screenPointAt(clientX, clientY) {
    const g = pictureGeometry();
    if (!g) return null;
    const x = Math.floor(((clientX - g.left) / g.width) * g.screen.width);
    const y = Math.floor(((clientY - g.top) / g.height) * g.screen.height);
    if (x < 0 || y < 0 || x >= g.screen.width || y >= g.screen.height) return null;
    return { x, y };
  }

  // Mouse and wheel events carry whole-pixel page coordinates; the pointer
  // event just before them has the exact position, which a scaled picture needs.
  let lastPointer = null;
  const pointAt = (e) => {
    const exact = lastPointer && Math.trunc(lastPointer.clientX) === e.clientX && Math.trunc(lastPointer.clientY) === e.clientY;
    return exact ? screenPointAt(lastPointer.clientX, lastPointer.clientY) : screenPointAt(e.clientX, e.clientY);
  };

  const buttonNames = ['left', 'middle', 'right'];
  for (const event of ['pointermove', 'pointerdown', 'pointerup']) {
    ui.screen.addEventListener(event, (e) => { lastPointer = { clientX: e.clientX, clientY: e.clientY }; });
  }
  ui.screen.addEventListener('pointermove', (e) => {
    const point = screenPointAt(e.clientX, e.clientY);
    if (point && link) sendControl({ type: 'mouseMove', ...point, seq: ++link.seq }, 'cursor');
  });
  for (const [event, type] of [['mousedown', 'mouseDown'], ['mouseup', 'mouseUp']]) {
    ui.screen.addEventListener(event, (e) => {
      const point = pointAt(e);
      if (!point || !buttonNames[e.button]) return;
      e.preventDefault();
      ui.screen.focus();
      sendControl({ type, button: buttonNames[e.button], ...point });
    });
  }
  ui.screen.addEventListener('contextmenu', (e) => e.preventDefault());
  ui.screen.addEventListener('wheel', (e) => {
    const point = pointAt(e);
    if (!point) return;
    e.preventDefault();
    sendControl({ type: 'mouseWheel', deltaX: e.deltaX, deltaY: e.deltaY, deltaMode: e.deltaMode, ...point });
  }, { passive: false });
  // The host takes text as text: a key that types one character, without
  // Control, Alt or Meta, goes as "textInput"; other keys and shortcuts go as
  // key presses.
  const typedCodes = new Set();
  const typesText = (e) => [...e.key].length === 1 && (e.getModifierState('AltGraph') || !(e.ctrlKey || e.altKey || e.metaKey));
  ui.screen.addEventListener('keydown', (e) => {
    if (!link) return;
    e.preventDefault();
    if (typesText(e)) {
      typedCodes.add(e.code);
      sendControl({ type: 'textInput', text: e.key });
      return;
    }
    sendControl({ type: 'keyDown', code: e.code, key: e.key, modifiers: { altGraph: e.getModifierState('AltGraph') } });
  });
  ui.screen.addEventListener('keyup', (e) => {
    if (!link) return;
    e.preventDefault();
    if (typedCodes.delete(e.code)) return;
    sendControl({ type: 'keyUp', code: e.code, key: e.key, modifiers: { altGraph: e.getModifierState('AltGraph') } });
  });
  ui.screen.addEventListener('blur', () => sendControl({ type: 'releaseAll' }));

  ui.sendText.addEventListener('click', () => {
    const text = ui.text.value;
    if (text === '') return;
    if (utf8Length(text) > MAX_TEXT_BYTES) return showStatus(`Text is longer than ${MAX_TEXT_BYTES} bytes`);
    sendControl({ type: 'textInput', text });
    emit('textSent', { text });
  });
  ui.sendClipboard.addEventListener('click', () => {
    const text = ui.clipboard.value;
    if (utf8Length(text) > MAX_CLIPBOARD_BYTES) return showStatus(`Clipboard text is longer than ${MAX_CLIPBOARD_BYTES} bytes`);
    sendControl({ type: 'clipboard:set', mime: 'text/plain', text });
    emit('clipboardSent', { text });
  });
  ui.getClipboard.addEventListener('click', () => sendControl({ type: 'clipboard:request' }));

  // ---- File protocol -----------------------------------------------------

  const isChecksum = (text) => typeof text === 'string' && /^[0-9a-fA-F]{64}$/.test(text);

  function sendFileMessage(current, message) {
    const channel = current.channels.file;
    if (channel.readyState === 'open') channel.send(JSON.stringify({ v: 1, ...message }));
  }

  // The next answer to one of our transfers, or {type: "closed"} when the
  // link ends or {type: "cancelled"} when the user cancels.
  function nextAnswer(transfer) {
    return new Promise((resolve) => {
      if (transfer.answers.length) return resolve(transfer.answers.shift());
      transfer.wake = (message) => { transfer.wake = null; resolve(message); };
    });
  }

  function deliver(transfer, message) {
    if (transfer.wake) transfer.wake(message);
    else transfer.answers.push(message);
  }

  async function sendFile(file) {
    const current = link;
    if (!current || current.outgoing || current.incoming) return showStatus('Another transfer is running');
    if (file.size < 1 || file.size > MAX_FILE_SIZE) return showStatus(`Files from 1 byte to ${MAX_FILE_SIZE} bytes can be sent`);
    const transfer = { id: crypto.randomUUID(), name: file.name, size: file.size, answers: [], wake: null };
    current.outgoing = transfer;
    showStatus(`Preparing ${file.name}…`);
    const bytes = new Uint8Array(await file.arrayBuffer());
    transfer.sha256 = await sha256Hex(bytes);
    const result = await offerAndStream(current, transfer, bytes);
    if (current.outgoing === transfer) current.outgoing = null;
    ui.fileProgress.textContent = '';
    const outcome = { id: transfer.id, name: transfer.name, size: transfer.size, sha256: transfer.sha256, ...result };
    if (link === current)
      showStatus(result.result === 'file:complete' ? `Sent ${transfer.name}` : `Sending ${transfer.name} ended: ${result.result}`);
    emit(result.result === 'file:complete' ? 'fileSent' : 'fileSendFailed', outcome);
  }

  async function offerAndStream(current, transfer, bytes) {
    const { id } = transfer;
    sendFileMessage(current, { type: 'file:offer', id, name: transfer.name, size: transfer.size, sha256: transfer.sha256 });
    showStatus(`Offering ${transfer.name}… (the host's user decides)`);
    emit('fileOffered', { id, name: transfer.name, size: transfer.size });
    let answer = await nextAnswer(transfer);
    while (answer.type === 'file:progress') answer = await nextAnswer(transfer);
    if (answer.type !== 'file:accept') return { result: answer.type, reason: answer.reason ?? answer.code };
    const chunkSize = answer.chunkSize;
    if (!Number.isInteger(chunkSize) || chunkSize < 1 || chunkSize > CHUNK_SIZE) {
      sendFileMessage(current, { type: 'file:error', id, code: 'protocol_error' });
      return { result: 'file:error', reason: 'protocol_error' };
    }
    const channel = current.channels.file;
    for (let offset = 0, seq = 0; offset < bytes.length; offset += chunkSize, seq++) {
      while (channel.bufferedAmount > BUFFERED_HIGH && current.outgoing === transfer && channel.readyState === 'open')
        await new Promise((r) => { channel.onbufferedamountlow = r; setTimeout(r, 50); });
      if (current.outgoing !== transfer || channel.readyState !== 'open') return { result: 'cancelled' };
      if (transfer.answers.some((a) => a.type !== 'file:progress')) break;
      channel.send(encodeChunkFrame(id, seq, offset, bytes.subarray(offset, Math.min(bytes.length, offset + chunkSize))));
      ui.fileProgress.textContent = `Sending ${transfer.name}: ${Math.min(bytes.length, offset + chunkSize)} of ${bytes.length} bytes`;
    }
    for (;;) {
      const end = await nextAnswer(transfer);
      if (end.type === 'file:progress') {
        ui.fileProgress.textContent = `The host received ${end.receivedBytes} of ${end.totalBytes} bytes`;
        continue;
      }
      if (end.type !== 'file:complete') return { result: end.type, reason: end.reason ?? end.code };
      return { result: end.type, savedAs: end.savedAs, hostSha256: end.sha256, checksumOk: end.sha256 === transfer.sha256 };
    }
  }

  function handleHostOffer(current, offer) {
    const refuse = (type, key, value) => sendFileMessage(current, { type, id: offer.id, [key]: value });
    if (current.incoming) return refuse('file:reject', 'reason', 'busy');
    if (current.outgoing && current.outgoing.accepted) return refuse('file:reject', 'reason', 'busy');
    if (typeof offer.name !== 'string' || !Number.isInteger(offer.size)) return refuse('file:error', 'code', 'protocol_error');
    if (offer.size < 1 || offer.size > MAX_FILE_SIZE) return refuse('file:reject', 'reason', 'too_large');
    if (!isChecksum(offer.sha256)) return refuse('file:error', 'code', 'protocol_error');
    current.incoming = { id: offer.id, name: offer.name, size: offer.size, sha256: offer.sha256.toLowerCase(),
      state: 'pending', chunks: [], received: 0, nextSeq: 0 };
    ui.incomingText.textContent = `The host offers ${offer.name} (${offer.size} bytes)`;
    ui.incoming.hidden = false;
    emit('incomingOffer', { id: offer.id, name: offer.name, size: offer.size });
  }

  function answerIncoming(accept) {
    const current = link;
    const incoming = current && current.incoming;
    if (!incoming || incoming.state !== 'pending') return;
    ui.incoming.hidden = true;
    if (!accept) {
      current.incoming = null;
      sendFileMessage(current, { type: 'file:reject', id: incoming.id, reason: 'user_rejected' });
      showStatus(`Declined ${incoming.name}`);
      return;
    }
    incoming.state = 'receiving';
    sendFileMessage(current, { type: 'file:accept', id: incoming.id, chunkSize: CHUNK_SIZE });
    showStatus(`Receiving ${incoming.name}…`);
  }

  function failIncoming(current, code, text) {
    const incoming = current.incoming;
    current.incoming = null;
    ui.incoming.hidden = true;
    ui.fileProgress.textContent = '';
    if (code) sendFileMessage(current, { type: 'file:error', id: incoming.id, code });
    showStatus(text);
    emit('fileReceiveFailed', { id: incoming.id, name: incoming.name, reason: code || text });
  }

  async function handleChunk(current, data) {
    const incoming = current.incoming;
    if (!incoming || incoming.state !== 'receiving') return;
    const frame = decodeChunkFrame(data);
    if (!frame || frame.header.id !== incoming.id || frame.header.seq !== incoming.nextSeq ||
        frame.header.offset !== incoming.received || incoming.received + frame.payload.length > incoming.size)
      return failIncoming(current, 'protocol_error', `Receiving ${incoming.name} failed: bad chunk`);
    incoming.chunks.push(frame.payload.slice());
    incoming.received += frame.payload.length;
    incoming.nextSeq += 1;
    ui.fileProgress.textContent = `Receiving ${incoming.name}: ${incoming.received} of ${incoming.size} bytes`;
    if (incoming.received < incoming.size) return;

    incoming.state = 'checking';
    const blob = new Blob(incoming.chunks);
    const digest = await sha256Hex(await blob.arrayBuffer());
    if (current.incoming !== incoming) return;
    if (digest !== incoming.sha256)
      return failIncoming(current, 'checksum_mismatch', `Receiving ${incoming.name} failed: checksum mismatch`);
    current.incoming = null;
    sendFileMessage(current, { type: 'file:complete', id: incoming.id, receivedBytes: incoming.received, sha256: digest,
      savedAs: incoming.name });
    if (ui.receivedFile.href) URL.revokeObjectURL(ui.receivedFile.href);
    ui.receivedFile.href = URL.createObjectURL(blob);
    ui.receivedFile.download = incoming.name;
    ui.receivedFile.textContent = `Save ${incoming.name}`;
    ui.receivedFile.hidden = false;
    ui.fileProgress.textContent = '';
    showStatus(`Received ${incoming.name}`);
    emit('fileReceived', { id: incoming.id, name: incoming.name, size: incoming.received, sha256: digest, checksumOk: true });
  }

  // File messages are handled one at a time, in arrival order: a text
  // message waits behind the chunks that came before it.
  function handleFileMessage(current, data) {
    let work;
    if (typeof data !== 'string') {
      work = () => handleChunk(current, data);
    } else {
      let message;
      try { message = JSON.parse(data); } catch { return; }
      if (!message || message.v !== 1 || typeof message.type !== 'string' || typeof message.id !== 'string') return;
      work = () => handleFileText(current, message);
    }
    current.fileWork = current.fileWork.then(work)
      .catch((error) => emit('error', { where: 'file', message: String(error) }));
  }

  function handleFileText(current, message) {
    const { outgoing, incoming } = current;
    if (message.type === 'file:hello') {
      current.fileHello = message;
      emit('hello', { channel: 'file', hello: message });
    } else if (message.type === 'file:offer') {
      handleHostOffer(current, message);
    } else if (outgoing && message.id === outgoing.id) {
      if (message.type === 'file:accept') outgoing.accepted = true;
      deliver(outgoing, message);
    } else if (incoming && message.id === incoming.id && (message.type === 'file:cancel' || message.type === 'file:error')) {
      failIncoming(current, null, `The host ended the transfer of ${incoming.name}`);
    }
  }

  function cancelTransfer() {
    const current = link;
    if (!current) return;
    if (current.incoming) {
      const { incoming } = current;
      if (incoming.state === 'pending') return answerIncoming(false);
      sendFileMessage(current, { type: 'file:cancel', id: incoming.id, reason: 'user_cancelled' });
      failIncoming(current, null, `Cancelled ${incoming.name}`);
    } else if (current.outgoing) {
      const { outgoing } = current;
      current.outgoing = null;
      sendFileMessage(current, { type: 'file:cancel', id: outgoing.id, reason: 'user_cancelled' });
      deliver(outgoing, { type: 'cancelled' });
    }
  }

  ui.sendFile.addEventListener('click', () => {
    const [file] = ui.filePick.files;
    if (file) sendFile(file).catch((error) => showStatus(`Sending failed: ${error.message}`));
  });
  ui.cancelFile.addEventListener('click', cancelTransfer);
  ui.acceptFile.addEventListener('click', () => answerIncoming(true));
  ui.declineFile.addEventListener('click', () => answerIncoming(false));

  // ---- The page ----------------------------------------------------------

  ui.form.addEventListener('submit', (e) => {
    e.preventDefault();
    const deviceId = ui.deviceId.value.trim();
    const accessCode = ui.accessCode.value.trim().toUpperCase();
    if (deviceId && accessCode && !link) linkTo(deviceId, accessCode).catch((error) => {
      showStatus(`Linking failed: ${error.message}`);
      emit('error', { where: 'link', message: String(error) });
      endLink('failed to start');
    });
  });
  ui.disconnect.addEventListener('click', () => endLink('controller'));
  window.addEventListener('pagehide', () => endLink('controller'));
  ui.screen.addEventListener('loadedmetadata', () => {
    emit('videoReady', { width: ui.screen.videoWidth, height: ui.screen.videoHeight });
  });

  window.korvalinthController = {
    // The page point at the middle of host screen pixel (x, y), or null.
    clientPointFor(x, y) {
      const g = pictureGeometry();
      if (!g) return null;
      return { x: g.left + ((x + 0.5) / g.screen.width) * g.width, y: g.top + ((y + 0.5) / g.screen.height) * g.height };
    },
    videoStats: () => (link ? videoStats(link.pc) : null),
  };
})();
