#!/usr/bin/env node
// The local signalling server: health, Device ID retrieval, TURN lookup, and a
// Socket.IO endpoint that accepts hosts holding a console access token,
// registers and identifies devices, relays link requests and room messages.
//   node signalling-server.js [--port N] [--jwt-secret S] [--test-control] [--slow-health MS]
// Listens on 127.0.0.1 only; prints "listening <port>" once ready. With
// --test-control, POST /test/* lets a test act as the server or a controller;
// --slow-health makes each health answer wait MS milliseconds.
'use strict';
const http = require('http');
const crypto = require('crypto');
const { Server } = require('socket.io');
const jwt = require('./lib/jwt');
const { readJson, sendJson, isText } = require('./lib/http');
const { serverOptions, listen } = require('./lib/server');

const opts = serverOptions({ 'ack-timeout': { type: 'string', default: '5000' }, 'slow-health': { type: 'string', default: '0' } });
const ackTimeout = Number(opts['ack-timeout']);
const healthDelay = Number(opts['slow-health']);

// deviceId -> { deviceId, accessCode, uuid, macAddress, socketId }
const devices = new Map();
// With --test-control: the Device ID requests received (their headers and
// bodies), answers queued for the next ones, and the room messages sent.
const testState = { refuseNextRegister: null, retrieveRequests: [], retrieveAnswers: [], roomMessages: [] };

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

const httpServer = http.createServer();
const io = new Server(httpServer, { cors: { origin: false }, serveClient: false });

io.use((socket, next) => {
  try {
    const claims = jwt.verify(socket.handshake.auth && socket.handshake.auth.token, opts['jwt-secret']);
    if (!isText(claims.sub) || claims.sub === '') throw new Error('token has no subject');
    socket.data.userId = claims.sub;
    next();
  } catch (cause) {
    next(new Error(`unauthorized: ${cause.message}`));
  }
});

function deviceOf(socket) {
  return socket.data.deviceId ? devices.get(socket.data.deviceId) : undefined;
}

function replyTo(ack) {
  return typeof ack === 'function' ? ack : () => {};
}

io.on('connection', (socket) => {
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
    reply(success());
  });

  socket.on('join-room', (roomId, ack) => {
    const reply = replyTo(ack);
    const room = isText(roomId) ? roomId : roomId && roomId.roomId;
    if (!isText(room) || room === '') return reply(failure('error', 'invalid', 'room id required'));
    socket.join(room);
    reply(success({ roomId: room }));
    socket.emit('join-room-success', { roomId: room });
    announceRoom(room);
  });

  socket.on('room-message', (payload) => {
    if (!payload || !isText(payload.room) || !socket.rooms.has(payload.room)) return;
    if (opts['test-control']) testState.roomMessages.push({ room: payload.room, message: payload.message, deviceId: socket.data.deviceId });
    socket.to(payload.room).emit('room-message', { room: payload.room, message: payload.message });
  });
});

function announceRoom(room) {
  const members = io.sockets.adapter.rooms.get(room) || new Set();
  io.to(room).emit('room-users', { room, users: [...members], count: members.size });
}

function hostSocket(deviceId) {
  const device = devices.get(deviceId);
  return device && device.socketId ? io.sockets.sockets.get(device.socketId) : undefined;
}

// A controller's link request: pushed to the host with an acknowledgement,
// whose answer goes back to the controller. The controller path calls this too.
async function requestLink(deviceId, payload) {
  const socket = hostSocket(deviceId);
  if (!socket) return { error: 'device offline' };
  try {
    const answer = await socket.timeout(ackTimeout).emitWithAck('ready-to-link', payload);
    return { answer: [answer] };
  } catch {
    return { error: 'NO ACK' };
  }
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

httpServer.on('request', async (req, res) => {
  const path = new URL(req.url, 'http://local').pathname;
  if (path.startsWith('/socket.io/')) return;
  try {
    if (path === '/health') {
      if (healthDelay > 0) await new Promise((resolve) => setTimeout(resolve, healthDelay));
      return sendJson(res, 200, { ok: true });
    }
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
      return sendJson(res, 200, { success: true, deviceId: device.deviceId });
    }
    if (path === '/api/get-turn-server' && req.method === 'POST') {
      const body = await readJson(req);
      return sendJson(res, 200, {
        success: true,
        iceServers: [{ urls: ['stun:10.77.0.1:3478'] }],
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
