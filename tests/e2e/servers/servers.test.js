'use strict';
// Each endpoint of the local console and signalling servers: its main answer and its refusal.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');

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
  signalServer = await start('signalling-server.js');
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
