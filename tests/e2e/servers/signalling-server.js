#!/usr/bin/env node
// The local signalling server: health, Device ID retrieval, TURN lookup, and a
// Socket.IO endpoint that accepts hosts holding a console access token and
// controllers (auth {role: "controller"}), registers and identifies devices,
// links a controller that knows a device's Access Code to that device's host,
// and relays room messages. GET /controller serves the browser controller page.
//   node signalling-server.js [--port N] [--jwt-secret S] [--test-control] [--slow-health MS] [--state-file F]
//                             [--tls-cert PEM --tls-key PEM] [--auth-message TEXT]
//                             [--turn-credential USER:SECRET] [--ping-interval MS --ping-timeout MS]
// Listens on 127.0.0.1 only; prints "listening <port>" once ready. With
// --test-control, POST /test/* lets a test act as the server or a controller;
// --slow-health makes each health answer wait MS milliseconds. With --state-file
// the device records are kept in F and outlive a restart, as a real server's do.
// With --tls-cert and --tls-key it serves HTTPS and WSS with that certificate;
// --auth-message is the text that refuses a host's token.
// "check-self" acknowledges a host's connection; --test-control can script the
// health answer, the token check, "check-self" and "api/get-turn-server".
// With --turn-credential the TURN lookup also names a TURN server with that
// user name and credential. --ping-interval and --ping-timeout set Engine.IO's
// heartbeat (Socket.IO's defaults: 25000 and 20000).
'use strict';
const http = require('http');
const https = require('https');
const crypto = require('crypto');
const fs = require('fs');
const { join, dirname } = require('path');
const { Server } = require('socket.io');
const jwt = require('./lib/jwt');
const stateStore = require('./lib/state-file');
const { readJson, sendJson, isText } = require('./lib/http');
const { serverOptions, listen } = require('./lib/server');

const opts = serverOptions({
  'ack-timeout': { type: 'string', default: '5000' },
  'link-lockout-ms': { type: 'string', default: '60000' },
  'slow-health': { type: 'string', default: '0' },
  'state-file': { type: 'string' },
  'tls-cert': { type: 'string' },
  'tls-key': { type: 'string' },
  'auth-message': { type: 'string' },
  'turn-credential': { type: 'string' },
  'ping-interval': { type: 'string', default: '25000' },
  'ping-timeout': { type: 'string', default: '20000' },
});
const ackTimeout = Number(opts['ack-timeout']);
const healthDelay = Number(opts['slow-health']);
const linkLockoutMs = Number(opts['link-lockout-ms']);
const wrongCodesBeforeLockout = 5;

function turnServers() {
  const given = opts['turn-credential'];
  if (!given) return [];
  const colon = given.indexOf(':');
  return [{ urls: ['turn:10.77.0.1:3478?transport=udp'], username: given.slice(0, colon), credential: given.slice(colon + 1) }];
}

// deviceId -> { deviceId, accessCode, uuid, macAddress, userId, socketId }
const devices = new Map();
const stateFile = opts['state-file'];
if (stateFile) for (const device of stateStore.load(stateFile, [])) devices.set(device.deviceId, device);
// Writes the device records, without their connections, to the state file.
function saveDevices() {
  if (!stateFile) return;
  const records = [...devices.values()].map(({ socketId, ...record }) => record);
  stateStore.save(stateFile, records);
}
// With --test-control: the Device ID requests received (their headers and
// bodies), answers queued for the next ones, and the room messages sent.
const testState = { refuseNextRegister: null, retrieveRequests: [], retrieveAnswers: [], roomMessages: [] };
// With --test-control, scripted answers (see /test/health, /test/auth,
// /test/check-self, /test/turn-answer) and the TURN lookups received.
const scripted = {
  health: null,  // { status, date: 'now' | 'absent' | literal header text, delayMs }
  auth: { mode: 'verify', message: opts['auth-message'] || null, data: undefined },  // mode: verify | accept-any | reject | silent
  checkSelf: { answer: true, delayMs: 0 },
  turnAnswer: null,  // { status, body } or { status, text }
  turnRequests: [],
};

const idAlphabet = '0123456789';
function newDeviceId() {
  let id;
  do {
    id = Array.from(crypto.randomBytes(6), (b) => idAlphabet[b % idAlphabet.length]).join('');
  } while (devices.has(id));
  return id;
}

const success = (extra = {}) => ({ status: 'success', ...extra });
const failure = (status, reason, message) => ({ status, reason, message });

const httpServer = opts['tls-cert']
  ? https.createServer({ cert: fs.readFileSync(opts['tls-cert']), key: fs.readFileSync(opts['tls-key']) })
  : http.createServer();
const io = new Server(httpServer, {
  cors: { origin: false },
  serveClient: false,
  pingInterval: Number(opts['ping-interval']),
  pingTimeout: Number(opts['ping-timeout']),
});

// room id -> the user whose host joined it first; a room of one user's host
// is closed to the hosts of others. Forgotten when the room empties.
const roomOwners = new Map();
io.of('/').adapter.on('delete-room', (room) => roomOwners.delete(room));

// The token check as scripted by a test: `silent` never answers, `accept-any`
// takes any host, `reject` refuses every host with the scripted message (and
// data); `verify` checks the token and refuses with the scripted message when
// one is set.
function rejection(fallback) {
  const error = new Error(scripted.auth.message || fallback);
  if (scripted.auth.data !== undefined) error.data = scripted.auth.data;
  return error;
}

io.use((socket, next) => {
  if (socket.handshake.auth && socket.handshake.auth.role === 'controller') {
    socket.data.role = 'controller';
    return next();
  }
  const mode = scripted.auth.mode;
  if (mode === 'silent') return;
  if (mode === 'reject') return next(rejection('rejected'));
  if (mode === 'accept-any') {
    socket.data.userId = 'anonymous';
    socket.data.role = 'host';
    return next();
  }
  try {
    const claims = jwt.verify(socket.handshake.auth && socket.handshake.auth.token, opts['jwt-secret']);
    if (!isText(claims.sub) || claims.sub === '') throw new Error('token has no subject');
    socket.data.userId = claims.sub;
    socket.data.role = 'host';
    next();
  } catch (cause) {
    next(rejection(`unauthorized: ${cause.message}`));
  }
});

function deviceOf(socket) {
  return socket.data.deviceId ? devices.get(socket.data.deviceId) : undefined;
}

function replyTo(ack) {
  return typeof ack === 'function' ? ack : () => {};
}

io.on('connection', (socket) => {
  if (socket.data.role === 'controller') return serveController(socket);

  socket.on('register-device', (payload, ack) => {
    const reply = replyTo(ack);
    if (!payload || !isText(payload.deviceId) || !isText(payload.accessCode) || !isText(payload.uuid))
      return reply(failure('business_error', 'invalid', 'deviceId, accessCode and uuid are required'));
    if (testState.refuseNextRegister) {
      const reason = testState.refuseNextRegister;
      testState.refuseNextRegister = null;
      return reply(failure('business_error', reason, `register refused: ${reason}`));
    }
    const device = devices.get(payload.deviceId);
    if (!device) return reply(failure('business_error', 'invalid', 'unknown device id'));
    if (device.uuid !== payload.uuid) return reply(failure('business_error', 'conflict', 'device id belongs to another install'));
    device.accessCode = payload.accessCode;
    device.macAddress = payload.macAddress;
    device.socketId = socket.id;
    device.userId = socket.data.userId;
    socket.data.deviceId = device.deviceId;
    saveDevices();
    reply(success());
  });

  socket.on('device-identify', (payload, ack) => {
    const reply = replyTo(ack);
    const device = payload && isText(payload.deviceId) ? devices.get(payload.deviceId) : undefined;
    if (!device || !device.socketId || device.uuid !== payload.uuid)
      return reply(failure('error', 'invalid', 'device not registered'));
    device.socketId = socket.id;
    socket.data.deviceId = device.deviceId;
    reply(success());
  });

  socket.on('update-access-code', (payload, ack) => {
    const reply = replyTo(ack);
    const device = deviceOf(socket);
    if (!device || !payload || payload.deviceId !== device.deviceId)
      return reply(failure('business_error', 'unauthorized', 'this connection has not identified that device'));
    if (!isText(payload.accessCode) || payload.accessCode.length !== 6)
      return reply(failure('business_error', 'invalid', 'access code must have six characters'));
    device.accessCode = payload.accessCode;
    saveDevices();
    reply(success());
  });

  socket.on('join-room', (roomId, ack) => {
    const reply = replyTo(ack);
    const room = isText(roomId) ? roomId : roomId && roomId.roomId;
    if (!isText(room) || room === '') return reply(failure('error', 'invalid', 'room id required'));
    const owner = roomOwners.get(room);
    if (owner !== undefined && owner !== socket.data.userId)
      return reply(failure('business_error', 'unauthorized', "room belongs to another user's device"));
    roomOwners.set(room, socket.data.userId);
    socket.join(room);
    reply(success({ roomId: room }));
    socket.emit('join-room-success', { roomId: room });
    announceRoom(room);
  });

  socket.on('room-message', (payload) => relayRoomMessage(socket, payload));

  socket.on('check-self', (...args) => {
    const ack = args.find((arg) => typeof arg === 'function');
    if (!ack || !scripted.checkSelf.answer) return;
    const answer = () => ack(success({ userId: socket.data.userId, deviceId: socket.data.deviceId || null }));
    if (scripted.checkSelf.delayMs > 0) setTimeout(answer, scripted.checkSelf.delayMs);
    else answer();
  });
});

// A "bye" from either side ends the link: the controllers leave the room, so
// the host's next link starts in a room of its own.
function relayRoomMessage(socket, payload) {
  if (!payload || !isText(payload.room) || !socket.rooms.has(payload.room)) return;
  if (opts['test-control']) testState.roomMessages.push({ room: payload.room, message: payload.message, deviceId: socket.data.deviceId });
  socket.to(payload.room).emit('room-message', { room: payload.room, message: payload.message });
  if (payload.message && payload.message.type === 'bye') endLink(payload.room);
}

function endLink(room) {
  for (const member of io.sockets.adapter.rooms.get(room) || []) {
    const socket = io.sockets.sockets.get(member);
    if (socket && socket.data.role === 'controller') {
      socket.leave(room);
      if (socket.data.linkedRoom === room) socket.data.linkedRoom = undefined;
    }
  }
  announceRoom(room);
}

// Consecutive wrong Access Codes per controller address and device; after
// `wrongCodesBeforeLockout` of them, link requests for that device from that
// address are refused until `linkLockoutMs` has passed.
const wrongCodes = new Map();

function addressOf(socket) {
  return socket.handshake.address.replace(/^::ffff:/, '');
}

function isLockedOut(key) {
  const entry = wrongCodes.get(key);
  if (!entry || entry.count < wrongCodesBeforeLockout) return false;
  if (Date.now() - entry.lastAt < linkLockoutMs) return true;
  wrongCodes.delete(key);
  return false;
}

function countWrongCode(key) {
  const entry = wrongCodes.get(key) || { count: 0 };
  wrongCodes.set(key, { count: entry.count + 1, lastAt: Date.now() });
}

function sameCode(given, expected) {
  const digest = (text) => crypto.createHash('sha256').update(String(text)).digest();
  return isText(given) && isText(expected) && crypto.timingSafeEqual(digest(given), digest(expected));
}

function locationOf(address) {
  return /^(127\.|10\.|192\.168\.|::1$)/.test(address) ? 'Local network' : undefined;
}

function serveController(socket) {
  const refuse = (reply, code, message) => reply({ status: 'error', code, message });

  socket.on('link-device', async (payload, ack) => {
    const reply = replyTo(ack);
    if (!payload || !isText(payload.deviceId) || !isText(payload.accessCode))
      return refuse(reply, 'INVALID_REQUEST', 'deviceId and accessCode are required');
    const key = `${addressOf(socket)} ${payload.deviceId}`;
    if (isLockedOut(key))
      return refuse(reply, 'TOO_MANY_ATTEMPTS', 'Too many wrong Access Codes for this device; try again later');
    const device = devices.get(payload.deviceId);
    if (!device || !sameCode(payload.accessCode, device.accessCode)) {
      countWrongCode(key);
      return refuse(reply, 'INVALID_ACCESS_CODE', 'Device ID or Access Code is wrong');
    }
    wrongCodes.delete(key);
    if (!hostSocket(device.deviceId)) return refuse(reply, 'DEVICE_OFFLINE', 'The device is not online');

    if (socket.data.linkedRoom) endLink(socket.data.linkedRoom);
    const address = addressOf(socket);
    const peerSessionInfo = { ip_address: address };
    const location = locationOf(address);
    if (location) peerSessionInfo.location = location;
    const answer = await requestLink(device.deviceId, { from: socket.id, peerSessionInfo });
    if (answer.error === 'NO ACK') return refuse(reply, 'NO_ACK', 'The device did not answer');
    if (answer.error) return refuse(reply, 'DEVICE_OFFLINE', 'The device is not online');
    const [first] = answer.answer;
    if (first && first.status === 'success' && isText(first.roomId)) {
      // A controller that left while the host accepted would keep the host busy.
      if (!socket.connected) return io.to(first.roomId).emit('room-message', { room: first.roomId, message: { type: 'bye', content: null } });
      socket.join(first.roomId);
      socket.data.linkedRoom = first.roomId;
      announceRoom(first.roomId);
    }
    reply(...answer.answer);
  });

  socket.on('room-message', (payload) => relayRoomMessage(socket, payload));
}

function announceRoom(room) {
  const members = io.sockets.adapter.rooms.get(room) || new Set();
  io.to(room).emit('room-users', { room, users: [...members], count: members.size });
}

function hostSocket(deviceId) {
  const device = devices.get(deviceId);
  return device && device.socketId ? io.sockets.sockets.get(device.socketId) : undefined;
}

// A controller's link request: pushed to the host with an acknowledgement,
// whose answer (every item the host acknowledged with) goes back to the
// controller. The controller path calls this too.
function requestLink(deviceId, payload) {
  const socket = hostSocket(deviceId);
  if (!socket) return Promise.resolve({ error: 'device offline' });
  return new Promise((resolve) => {
    socket.timeout(ackTimeout).emit('ready-to-link', payload, (timedOut, ...answer) =>
      resolve(timedOut ? { error: 'NO ACK' } : { answer }));
  });
}

async function testControl(req, res, path) {
  const body = await readJson(req);
  switch (path) {
    case '/test/ready-to-link': {
      const payload = 'payload' in body ? body.payload : { from: body.from || 'controller-1', peerSessionInfo: body.peerSessionInfo };
      return sendJson(res, 200, await requestLink(body.deviceId, payload));
    }
    case '/test/refuse-next-register':
      testState.refuseNextRegister = body.reason || 'conflict';
      return sendJson(res, 200, { ok: true });
    case '/test/drop': {
      const sockets = body.deviceId ? [hostSocket(body.deviceId)].filter(Boolean) : [...io.sockets.sockets.values()];
      sockets.forEach((s) => s.disconnect(true));
      return sendJson(res, 200, { dropped: sockets.length });
    }
    case '/test/push': {
      const sockets = body.deviceId ? [hostSocket(body.deviceId)].filter(Boolean) : [...io.sockets.sockets.values()];
      const args = Array.isArray(body.args) ? body.args : [];
      if (body.withAck) {
        const answers = await Promise.all(sockets.map((s) => s.timeout(ackTimeout).emitWithAck(body.event, ...args).catch(() => 'NO ACK')));
        return sendJson(res, 200, { answers });
      }
      sockets.forEach((s) => s.emit(body.event, ...args));
      return sendJson(res, 200, { pushed: sockets.length });
    }
    case '/test/health':
      scripted.health = body.status ? { status: Number(body.status), date: body.date || 'now', delayMs: Number(body.delayMs) || 0 } : null;
      return sendJson(res, 200, { ok: true });
    case '/test/auth':
      scripted.auth = { mode: body.mode || 'verify', message: isText(body.message) ? body.message : null, data: body.data };
      return sendJson(res, 200, { ok: true });
    case '/test/check-self':
      scripted.checkSelf = { answer: body.answer !== false, delayMs: Number(body.delayMs) || 0 };
      return sendJson(res, 200, { ok: true });
    case '/test/turn-answer':
      scripted.turnAnswer = body.status ? { status: Number(body.status), body: body.body, text: body.text } : null;
      return sendJson(res, 200, { ok: true });
    case '/test/turn-requests':
      // The TURN lookups received since the last call: headers and bodies.
      return sendJson(res, 200, { requests: scripted.turnRequests.splice(0) });
    case '/test/room-message':
      io.to(body.room).emit('room-message', { room: body.room, message: body.message });
      return sendJson(res, 200, { ok: true });
    case '/test/retrieve-answers':
      // Each answer: { status, body, delayMs }, used once, in order.
      testState.retrieveAnswers.push(...(Array.isArray(body.answers) ? body.answers : []));
      return sendJson(res, 200, { queued: testState.retrieveAnswers.length });
    case '/test/retrieve-requests':
      // The requests received since the last call.
      return sendJson(res, 200, { requests: testState.retrieveRequests.splice(0) });
    case '/test/room-messages':
      // The room messages that connections sent since the last call.
      return sendJson(res, 200, { messages: testState.roomMessages.splice(0) });
    case '/test/state':
      return sendJson(res, 200, {
        devices: [...devices.values()].map(({ deviceId, accessCode, uuid, socketId }) => ({ deviceId, accessCode, uuid, online: !!socketId && io.sockets.sockets.has(socketId) })),
        sockets: io.sockets.sockets.size,
        rooms: Object.fromEntries([...io.sockets.adapter.rooms].filter(([name]) => !io.sockets.sockets.has(name)).map(([name, set]) => [name, set.size])),
      });
    default:
      return sendJson(res, 404, { error: 'no such control' });
  }
}

// The controller page and its scripts, from tests/e2e/controller, and the
// Socket.IO browser client that the socket.io package ships.
const controllerFiles = {
  '/controller': { file: join(__dirname, '..', 'controller', 'controller.html'), type: 'text/html; charset=utf-8' },
  '/controller/controller.js': { file: join(__dirname, '..', 'controller', 'controller.js'), type: 'text/javascript; charset=utf-8' },
  '/controller/page-helpers.js': { file: join(__dirname, '..', 'controller', 'page-helpers.js'), type: 'text/javascript; charset=utf-8' },
  '/controller/socket.io.js': { file: join(dirname(require.resolve('socket.io')), '..', 'client-dist', 'socket.io.min.js'), type: 'text/javascript; charset=utf-8' },
};

function sendControllerFile(res, entry) {
  const body = fs.readFileSync(entry.file);
  res.writeHead(200, {
    'content-type': entry.type,
    'content-length': body.length,
    'cache-control': 'no-store',
    'content-security-policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; media-src 'self' blob: mediastream:; img-src 'self' data:",
    'x-content-type-options': 'nosniff',
  });
  res.end(body);
}

httpServer.on('request', async (req, res) => {
  const path = new URL(req.url, 'http://local').pathname;
  if (path.startsWith('/socket.io/')) return;
  try {
    if (path === '/health') {
      const health = scripted.health || { status: 200, date: 'now', delayMs: healthDelay };
      if (health.delayMs > 0) await new Promise((resolve) => setTimeout(resolve, health.delayMs));
      if (health.date === 'absent') res.sendDate = false;
      else if (health.date !== 'now') res.setHeader('Date', health.date);
      return sendJson(res, health.status, { ok: health.status >= 200 && health.status <= 299 });
    }
    if (req.method === 'GET' && controllerFiles[path]) return sendControllerFile(res, controllerFiles[path]);
    if (path === '/api/retrieveDeviceId' && req.method === 'POST') {
      const body = await readJson(req);
      if (opts['test-control']) {
        testState.retrieveRequests.push({ headers: req.headers, body });
        const scripted = testState.retrieveAnswers.shift();
        if (scripted) {
          await new Promise((resolve) => setTimeout(resolve, Number(scripted.delayMs) || 0));
          return sendJson(res, scripted.status || 200, scripted.body);
        }
      }
      if (!isText(body.uuid) || !isText(body.access_code) || !isText(body.mac_address))
        return sendJson(res, 400, { success: false, error: 'uuid, access_code and mac_address are required', code: 'INVALID_REQUEST' });
      const existing = [...devices.values()].find((d) => d.uuid === body.uuid && !d.socketId);
      const device = existing || { deviceId: newDeviceId(), uuid: body.uuid };
      device.accessCode = body.access_code;
      device.macAddress = body.mac_address;
      devices.set(device.deviceId, device);
      saveDevices();
      return sendJson(res, 200, { success: true, deviceId: device.deviceId });
    }
    if (path === '/api/get-turn-server' && req.method === 'POST') {
      const body = await readJson(req);
      if (opts['test-control']) {
        scripted.turnRequests.push({ headers: req.headers, body });
        const answer = scripted.turnAnswer;
        if (answer && isText(answer.text)) {
          res.writeHead(answer.status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(answer.text) });
          return res.end(answer.text);
        }
        if (answer) return sendJson(res, answer.status, answer.body);
      }
      return sendJson(res, 200, {
        success: true,
        iceServers: [{ urls: ['stun:10.77.0.1:3478'] }, ...turnServers()],
        ttl: 86400,
        ...(isText(body.roomId) ? { roomId: body.roomId } : {}),
      });
    }
    if (opts['test-control'] && path.startsWith('/test/') && req.method === 'POST') return await testControl(req, res, path);
    sendJson(res, 404, { error: 'not found' });
  } catch (error) {
    sendJson(res, 400, { success: false, error: error.message });
  }
});

listen(httpServer, opts);
