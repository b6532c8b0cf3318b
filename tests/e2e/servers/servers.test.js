'use strict';
// Each endpoint of the local console and signalling servers: its main answer and its refusal.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { io } = require('socket.io-client');
const jwt = require('./lib/jwt');

function start(script, args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, script), '--test-control', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => reject(new Error(`${script} did not start`)), 20000);
    child.stdout.on('data', (chunk) => {
      const m = /listening (\d+)/.exec(chunk.toString());
      if (m) {
        clearTimeout(timer);
        resolve({ child, base: `http://127.0.0.1:${m[1]}` });
      }
    });
  });
}

const post = async (base, p, body) => {
  const res = await fetch(base + p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), redirect: 'manual' });
  return { status: res.status, body: await res.json().catch(() => null) };
};

let consoleServer;
let signalServer;
before(async () => {
  consoleServer = await start('console-server.js');
  signalServer = await start('signalling-server.js', ['--ack-timeout', '1500']);
});
after(() => {
  consoleServer.child.kill();
  signalServer.child.kill();
});

const metadata = { deviceName: 'box', platform: 'linux', appVersion: '0.1.0' };

test('device login with PKCE, refresh, profile and logout', async () => {
  const base = consoleServer.base;
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const refused = await post(base, '/api/auth/device/start', { state: 's', code_challenge: challenge, code_challenge_method: 'plain', device_fingerprint: 'f', device_metadata: metadata });
  assert.strictEqual(refused.status, 400);
  const started = await post(base, '/api/auth/device/start', { state: 's', code_challenge: challenge, code_challenge_method: 'S256', device_fingerprint: 'f', device_metadata: metadata });
  assert.strictEqual(started.status, 200);
  assert.match(started.body.login_url, /^http:\/\/127\.0\.0\.1:\d+\/login\?attempt_id=/);

  const page = await fetch(started.body.login_url);
  assert.match(await page.text(), /Sign in this device/);
  const form = await fetch(`${base}/login`, { method: 'POST', body: new URLSearchParams({ attempt_id: started.body.attempt_id }), redirect: 'manual' });
  assert.strictEqual(form.status, 302);
  const callback = new URL(form.headers.get('location'));
  assert.strictEqual(callback.protocol, 'korvalinth:');
  const fragment = new URLSearchParams(callback.hash.slice(1));
  assert.strictEqual(fragment.get('attempt_id'), started.body.attempt_id);

  const exchange = { attempt_id: started.body.attempt_id, code: fragment.get('code'), code_verifier: verifier, device_fingerprint: 'f', machine_id: 'm', device_metadata: metadata };
  assert.strictEqual((await post(base, '/api/auth/device/exchange', { ...exchange, code_verifier: 'wrong' })).status, 400);
  const tokens = await post(base, '/api/auth/device/exchange', exchange);
  assert.strictEqual(tokens.status, 200);
  const claims = JSON.parse(Buffer.from(tokens.body.access_token.split('.')[1], 'base64url'));
  assert.strictEqual(claims.sub, 'user-1');
  assert.strictEqual((await post(base, '/api/auth/device/exchange', exchange)).status, 400, 'a code is used once');

  const me = await fetch(`${base}/api/me`, { headers: { authorization: `Bearer ${tokens.body.access_token}` } });
  assert.deepStrictEqual((await me.json()).user.email, 'host.owner@example.test');
  assert.strictEqual((await fetch(`${base}/api/me`, { headers: { authorization: 'Bearer x.y.z' } })).status, 401);

  const refreshed = await post(base, '/api/auth/token/refresh', { refresh_token: tokens.body.refresh_token });
  assert.strictEqual(refreshed.status, 200);
  assert.strictEqual((await post(base, '/api/auth/token/refresh', { refresh_token: tokens.body.refresh_token })).status, 401, 'rotated');
  await post(base, '/test/fail-next-refresh', {});
  const failed = await post(base, '/api/auth/token/refresh', { refresh_token: refreshed.body.refresh_token });
  assert.strictEqual(failed.status, 401);
  assert.strictEqual(typeof failed.body.error, 'string');
  assert.strictEqual((await post(base, '/api/auth/logout', { refresh_token: 'anything' })).status, 200);
});

test('console test control: token lifetime, held-back refresh and what was received', async () => {
  const base = consoleServer.base;
  assert.strictEqual((await post(base, '/test/tokens', { access_ttl: 'soon' })).status, 400);
  assert.deepStrictEqual((await post(base, '/test/tokens', { access_ttl: 30, refresh_delay_ms: 200 })).body, { access_ttl: 30, refresh_delay_ms: 200 });
  const before = (await post(base, '/test/received', {})).body;
  const startedAt = Date.now();
  const refused = await post(base, '/api/auth/token/refresh', { refresh_token: 'unknown' });
  assert.strictEqual(refused.status, 401);
  assert.ok(Date.now() - startedAt >= 190, 'the answer was held back');
  const after = (await post(base, '/test/received', {})).body;
  assert.strictEqual(after.refreshes, before.refreshes + 1);
  assert.ok(after.exchanges.length >= 1 && typeof after.exchanges[0].code_verifier === 'string');
  await post(base, '/test/tokens', { access_ttl: 900, refresh_delay_ms: 0 });
});

// Signs a device in through the test control: the tokens an exchange issues.
async function signIn(base) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const started = await post(base, '/api/auth/device/start', { state: 's', code_challenge: challenge, code_challenge_method: 'S256', device_fingerprint: 'f', device_metadata: metadata });
  const approved = await post(base, '/test/approve', { attempt_id: started.body.attempt_id });
  const exchange = { attempt_id: started.body.attempt_id, code: approved.body.code, code_verifier: verifier, device_fingerprint: 'f', machine_id: 'm', device_metadata: metadata };
  return (await post(base, '/api/auth/device/exchange', exchange)).body;
}

test('with a state file the console keeps its secret and sessions across a restart, readable by its user only', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'console-state-'));
  const stateFile = path.join(folder, 'state', 'console.json');
  const stop = (server) => new Promise((resolve) => { server.child.on('exit', resolve); server.child.kill(); });
  try {
    let server = await start('console-server.js', ['--state-file', stateFile, '--jwt-secret', 'first-secret']);
    const kept = await signIn(server.base);
    const loggedOut = await signIn(server.base);
    const rotated = await signIn(server.base);
    assert.strictEqual((await post(server.base, '/api/auth/logout', { refresh_token: loggedOut.refresh_token })).status, 200);
    const successor = await post(server.base, '/api/auth/token/refresh', { refresh_token: rotated.refresh_token });
    assert.strictEqual(successor.status, 200);
    assert.strictEqual(fs.statSync(stateFile).mode & 0o777, 0o600);
    await stop(server);

    // Started again with another secret given: the stored one signs, the stored sessions refresh.
    server = await start('console-server.js', ['--state-file', stateFile, '--jwt-secret', 'second-secret']);
    try {
      const me = await fetch(`${server.base}/api/me`, { headers: { authorization: `Bearer ${kept.access_token}` } });
      assert.strictEqual(me.status, 200, 'an access token issued before the restart');
      const refreshed = await post(server.base, '/api/auth/token/refresh', { refresh_token: kept.refresh_token });
      assert.strictEqual(refreshed.status, 200);
      assert.strictEqual(jwt.verify(refreshed.body.access_token, 'first-secret').device_id, kept.device_id);
      assert.strictEqual((await post(server.base, '/api/auth/token/refresh', { refresh_token: successor.body.refresh_token })).status, 200);
      for (const [name, refresh] of [['logged out', loggedOut.refresh_token], ['rotated', rotated.refresh_token], ['unknown', 'never-issued']]) {
        assert.strictEqual((await post(server.base, '/api/auth/token/refresh', { refresh_token: refresh })).status, 401, name);
      }
      assert.ok(!fs.readFileSync(stateFile, 'utf8').includes(loggedOut.refresh_token), 'a logged-out session is not kept');
    } finally {
      await stop(server);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('signalling health, device ids and TURN servers', async () => {
  const base = signalServer.base;
  assert.strictEqual((await fetch(`${base}/health`, { method: 'HEAD' })).status, 200);
  const device = await post(base, '/api/retrieveDeviceId', { mac_address: '', uuid: 'u1', access_code: 'ABC123' });
  assert.strictEqual(device.body.success, true);
  assert.match(device.body.deviceId, /^\d{6}$/);
  const refused = await post(base, '/api/retrieveDeviceId', { uuid: 'u1' });
  assert.strictEqual(refused.status, 400);
  assert.strictEqual(refused.body.success, false);
  const turn = await post(base, '/api/get-turn-server', { roomId: 'r1' });
  assert.deepStrictEqual(turn.body, { success: true, iceServers: [{ urls: ['stun:10.77.0.1:3478'] }], ttl: 86400, roomId: 'r1' });
  assert.strictEqual((await post(base, '/test/ready-to-link', { deviceId: device.body.deviceId })).body.error, 'device offline');
});

test('signalling test control: retrieve requests are recorded and answers can be queued', async () => {
  const base = signalServer.base;
  await post(base, '/test/retrieve-requests', {});
  await post(base, '/test/retrieve-answers', { answers: [{ status: 200, body: { success: false, error: 'busy' }, delayMs: 50 }] });
  const scripted = await post(base, '/api/retrieveDeviceId', { mac_address: '', uuid: 'u2', access_code: 'ABC123' });
  assert.deepStrictEqual(scripted.body, { success: false, error: 'busy' });
  const next = await post(base, '/api/retrieveDeviceId', { mac_address: '', uuid: 'u2', access_code: 'ABC123' });
  assert.strictEqual(next.body.success, true);
  const { requests } = (await post(base, '/test/retrieve-requests', {})).body;
  assert.strictEqual(requests.length, 2);
  assert.strictEqual(requests[0].body.uuid, 'u2');
  assert.strictEqual(requests[0].headers['content-type'], 'application/json');
  assert.strictEqual((await post(base, '/test/retrieve-requests', {})).body.requests.length, 0);
});

test('signalling health can be made slow', async () => {
  const slow = await start('signalling-server.js', ['--slow-health', '400']);
  try {
    const began = Date.now();
    assert.strictEqual((await fetch(`${slow.base}/health`, { method: 'HEAD' })).status, 200);
    assert.ok(Date.now() - began >= 400);
  } finally {
    slow.child.kill();
  }
});

// The controller path: a host registers through a console token, a controller
// (no token) links with the device's Access Code.
const connect = (base, auth) => new Promise((resolve, reject) => {
  const socket = io(base, { auth, transports: ['websocket'], reconnection: false, timeout: 5000 });
  socket.once('connect', () => resolve(socket));
  socket.once('connect_error', (error) => { socket.close(); reject(error); });
});

const tokenOf = (user) => jwt.sign({ sub: user, exp: Math.floor(Date.now() / 1000) + 600 }, 'korvalinth-local-secret');

async function onlineHost(base, accessCode) {
  const uuid = crypto.randomUUID();
  const { body } = await post(base, '/api/retrieveDeviceId', { mac_address: '', uuid, access_code: accessCode });
  const token = tokenOf('user-1');
  const host = await connect(base, { token });
  const registered = await host.timeout(5000).emitWithAck('register-device', { deviceId: body.deviceId, accessCode, uuid });
  assert.strictEqual(registered.status, 'success');
  host.linkRequests = [];
  return { host, deviceId: body.deviceId };
}

const link = (controller, deviceId, accessCode) =>
  controller.timeout(5000).emitWithAck('link-device', { deviceId, accessCode });
const nextEvent = (socket, name) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no ${name}`)), 5000);
  socket.once(name, (...args) => { clearTimeout(timer); resolve(args); });
});

test('a controller needs no token, a host does', async () => {
  const base = signalServer.base;
  await assert.rejects(connect(base, {}), /unauthorized/);
  await assert.rejects(connect(base, { role: 'host' }), /unauthorized/);
  const controller = await connect(base, { role: 'controller' });
  // A controller cannot act as a host or enter a room by naming it.
  const refused = await controller.timeout(2000).emitWithAck('register-device', { deviceId: 'x', accessCode: 'y', uuid: 'z' }).catch(() => 'no answer');
  assert.strictEqual(refused, 'no answer');
  controller.close();
});

test('the right code links: the host is asked, its answer relayed, room messages flow both ways, bye ends the link', async () => {
  const base = signalServer.base;
  const { host, deviceId } = await onlineHost(base, 'K7M2Q9');
  let rooms = 0;
  host.on('ready-to-link', (payload, ack) => {
    host.linkRequests.push(payload);
    rooms += 1;
    const roomId = `room${rooms}`;
    host.emit('join-room', roomId, () => ack({ roomId, status: 'success' }));
  });
  const controller = await connect(base, { role: 'controller' });
  const answer = await link(controller, deviceId, 'K7M2Q9');
  assert.deepStrictEqual(answer, { roomId: 'room1', status: 'success' });
  assert.strictEqual(host.linkRequests.length, 1);
  assert.strictEqual(host.linkRequests[0].from, controller.id);
  assert.deepStrictEqual(host.linkRequests[0].peerSessionInfo, { ip_address: '127.0.0.1', location: 'Local network' });

  const atHost = nextEvent(host, 'room-message');
  controller.emit('room-message', { room: 'room1', message: { type: 'sdp', content: 'v=0' } });
  assert.deepStrictEqual((await atHost)[0], { room: 'room1', message: { type: 'sdp', content: 'v=0' } });
  const atController = nextEvent(controller, 'room-message');
  host.emit('room-message', { room: 'room1', message: { type: 'answer', content: 'v=0 answer' } });
  assert.deepStrictEqual((await atController)[0], { room: 'room1', message: { type: 'answer', content: 'v=0 answer' } });

  // The host says bye: the controller hears it and is out of the room; the
  // next link gets a room of its own and messages flow there.
  const bye = nextEvent(controller, 'room-message');
  host.emit('room-message', { room: 'room1', message: { type: 'bye', content: null } });
  assert.strictEqual((await bye)[0].message.type, 'bye');
  const state = await post(base, '/test/state', {});
  assert.strictEqual(state.body.rooms.room1, 1, 'only the host stays in the ended room');
  assert.deepStrictEqual(await link(controller, deviceId, 'K7M2Q9'), { roomId: 'room2', status: 'success' });
  const again = nextEvent(host, 'room-message');
  controller.emit('room-message', { room: 'room1', message: { type: 'sdp', content: 'stale' } });
  controller.emit('room-message', { room: 'room2', message: { type: 'sdp', content: 'fresh' } });
  assert.strictEqual((await again)[0].message.content, 'fresh', 'the old room no longer carries the controller');
  controller.close();
  host.close();
});

test("the host's refusal goes back to the controller unchanged, and no room is joined", async () => {
  const base = signalServer.base;
  const { host, deviceId } = await onlineHost(base, 'BUSY22');
  host.on('ready-to-link', (payload, ack) => ack({ status: 'error', message: 'Target device is busy', code: 'DEVICE_BUSY' }));
  const controller = await connect(base, { role: 'controller' });
  const roomsBefore = (await post(base, '/test/state', {})).body.rooms;
  assert.deepStrictEqual(await link(controller, deviceId, 'BUSY22'), { status: 'error', message: 'Target device is busy', code: 'DEVICE_BUSY' });
  assert.deepStrictEqual((await post(base, '/test/state', {})).body.rooms, roomsBefore);
  controller.close();
  host.close();
});

test('wrong codes and unknown devices are refused without asking the host; repeated wrong codes lock out', async () => {
  const base = signalServer.base;
  const { host, deviceId } = await onlineHost(base, 'RIGHT7');
  host.on('ready-to-link', (payload, ack) => { host.linkRequests.push(payload); ack({ roomId: 'r', status: 'success' }); });
  const controller = await connect(base, { role: 'controller' });
  const wrong = { status: 'error', code: 'INVALID_ACCESS_CODE', message: 'Device ID or Access Code is wrong' };
  const cases = [
    ['a wrong code', deviceId, 'WRONG7'],
    ['a code of another length', deviceId, 'RIGHT'],
    ['an unknown device', '000000x', 'RIGHT7'],
  ];
  for (const [what, id, code] of cases) assert.deepStrictEqual(await link(controller, id, code), wrong, what);
  assert.deepStrictEqual(await link(controller, deviceId, 42),
    { status: 'error', code: 'INVALID_REQUEST', message: 'deviceId and accessCode are required' });
  assert.strictEqual(host.linkRequests.length, 0, 'the host saw nothing');

  // A right code resets the count; five wrong ones in a row lock the device
  // out for this address, even for the right code.
  assert.strictEqual((await link(controller, deviceId, 'RIGHT7')).status, 'success');
  for (let i = 0; i < 5; i++) assert.strictEqual((await link(controller, deviceId, `BAD00${i}`)).code, 'INVALID_ACCESS_CODE');
  assert.strictEqual((await link(controller, deviceId, 'RIGHT7')).code, 'TOO_MANY_ATTEMPTS');
  assert.strictEqual(host.linkRequests.length, 1);
  controller.close();
  host.close();
});

test('an offline device and a host that does not answer are refused', async () => {
  const base = signalServer.base;
  const { host, deviceId } = await onlineHost(base, 'GONE55');
  const controller = await connect(base, { role: 'controller' });
  assert.deepStrictEqual(await link(controller, deviceId, 'GONE55'), { status: 'error', code: 'NO_ACK', message: 'The device did not answer' });
  const gone = nextEvent(host, 'disconnect');
  host.close();
  await gone;
  await new Promise((r) => setTimeout(r, 100));
  assert.deepStrictEqual(await link(controller, deviceId, 'GONE55'),
    { status: 'error', code: 'DEVICE_OFFLINE', message: 'The device is not online' });
  controller.close();
});

test("a host cannot join a room that another user's host is in", async () => {
  const base = signalServer.base;
  const owner = await connect(base, { token: tokenOf('user-1') });
  const stranger = await connect(base, { token: tokenOf('user-2') });
  const join = (socket, room) => socket.timeout(5000).emitWithAck('join-room', room);
  assert.strictEqual((await join(owner, 'owned1')).status, 'success');
  assert.strictEqual((await join(owner, 'owned1')).status, 'success', 'the owner may join again');
  assert.deepStrictEqual(await join(stranger, 'owned1'),
    { status: 'business_error', reason: 'unauthorized', message: "room belongs to another user's device" });
  const left = nextEvent(owner, 'disconnect');
  owner.close();
  await left;
  await new Promise((r) => setTimeout(r, 100));
  assert.strictEqual((await join(stranger, 'owned1')).status, 'success', 'an emptied room is free again');
  stranger.close();
});

test('the controller page and its scripts are served', async () => {
  const base = signalServer.base;
  const page = await fetch(`${base}/controller`);
  assert.strictEqual(page.status, 200);
  assert.match(page.headers.get('content-security-policy'), /default-src 'self'/);
  const html = await page.text();
  for (const script of html.matchAll(/<script src="([^"]+)"/g)) {
    const res = await fetch(base + script[1]);
    assert.strictEqual(res.status, 200, script[1]);
    assert.match(res.headers.get('content-type'), /javascript/);
  }
});
