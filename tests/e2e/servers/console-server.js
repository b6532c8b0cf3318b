#!/usr/bin/env node
// The local console web service: PKCE device login with a login page that
// calls the host back on the "korvalinth" scheme, code exchange, token
// refresh, logout and the profile, issuing HS256 access tokens whose "sub"
// names the user.
//   node console-server.js [--port N] [--jwt-secret S] [--access-ttl SECONDS]
//                          [--refresh-ttl SECONDS] [--state-file F] [--test-control]
// Listens on 127.0.0.1 only; prints "listening <port>" once ready. With
// --state-file the token secret and the sessions (refresh tokens) are kept in F
// and outlive a restart, as a real console's do: the secret first written
// there is the one used from then on. With
// --test-control, POST /test/* lets a test sign in without a browser, make the
// next refresh fail, change the lifetime of the access tokens issued next,
// hold back refresh answers, and read what the console received.
'use strict';
const http = require('http');
const crypto = require('crypto');
const jwt = require('./lib/jwt');
const stateStore = require('./lib/state-file');
const { readJson, sendJson, isText } = require('./lib/http');
const { serverOptions, listen } = require('./lib/server');

const opts = serverOptions({
  'access-ttl': { type: 'string', default: '900' },
  'refresh-ttl': { type: 'string', default: '2592000' },
  'state-file': { type: 'string' },
});
let accessTtl = Number(opts['access-ttl']);
const refreshTtl = Number(opts['refresh-ttl']);
const attemptTtl = 600;

const user = { id: 'user-1', email: 'host.owner@example.test', name: 'Host Owner', image: null };
const attempts = new Map(); // attemptId -> { challenge, fingerprint, metadata, code, expiresAt, used }
const refreshTokens = new Map(); // token -> { deviceId, userId, expiresAt }
const stateFile = opts['state-file'];
let secret = opts['jwt-secret'];
// failNextRefresh: the next refresh's status, or 0; stallNext: the path whose next request gets no answer.
const testState = { failNextRefresh: 0, refreshDelayMs: 0, stallNext: null };
// What the console received, for --test-control's /test/received.
const received = { refreshes: 0, logouts: 0, exchanges: [] };
let baseUrl = '';

const token = () => crypto.randomBytes(32).toString('base64url');
const now = () => Date.now() / 1000;
const sha256url = (text) => crypto.createHash('sha256').update(text).digest('base64url');
const safeEqual = (a, b) => isText(a) && isText(b) && a.length === b.length && crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// Writes the secret and the sessions that have not expired to the state file.
function saveState() {
  if (!stateFile) return;
  for (const [refresh, entry] of refreshTokens) if (entry.expiresAt <= now()) refreshTokens.delete(refresh);
  stateStore.save(stateFile, { secret, sessions: Object.fromEntries(refreshTokens) });
}

if (stateFile) {
  const stored = stateStore.load(stateFile, null);
  if (stored) {
    secret = stored.secret;
    for (const [refresh, entry] of Object.entries(stored.sessions)) refreshTokens.set(refresh, entry);
  }
  saveState();
}

function isMetadata(m) {
  return m && typeof m === 'object' && isText(m.deviceName) && isText(m.platform) && isText(m.appVersion);
}

function issueTokens(deviceId) {
  const refresh = token();
  refreshTokens.set(refresh, { deviceId, userId: user.id, expiresAt: now() + refreshTtl });
  saveState();
  const access = jwt.sign({ sub: user.id, email: user.email, device_id: deviceId, iat: Math.floor(now()), exp: Math.floor(now()) + accessTtl }, secret);
  return { access_token: access, refresh_token: refresh, expires_in: accessTtl, refresh_expires_in: refreshTtl, device_id: deviceId };
}

// Signs the attempt in: the code the browser hands back to the host.
function approve(attemptId) {
  const attempt = attempts.get(attemptId);
  if (!attempt || attempt.used || attempt.expiresAt <= now()) return null;
  attempt.code = token();
  return { code: attempt.code, callback: `korvalinth://auth/callback#attempt_id=${encodeURIComponent(attemptId)}&code=${encodeURIComponent(attempt.code)}` };
}

function loginPage(attemptId) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Korvalinth sign-in</title></head>
<body><h1>Sign in to Korvalinth</h1>
<form method="post" action="/login">
<input type="hidden" name="attempt_id" value="${escapeHtml(attemptId)}">
<p>Signed in as ${escapeHtml(user.email)}</p>
<button id="approve" type="submit">Sign in this device</button>
</form></body></html>`;
}

function readForm(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(new URLSearchParams(Buffer.concat(chunks).toString('utf8'))));
    req.on('error', reject);
  });
}

async function handle(req, res, url) {
  const path = url.pathname;
  // No answer: the connection stays open until the host gives up on it.
  if (opts['test-control'] && testState.stallNext === path) {
    testState.stallNext = null;
    return;
  }
  // {"path": p}: the next request to p gets no answer.
  if (opts['test-control'] && req.method === 'POST' && path === '/test/stall-next') {
    const body = await readJson(req);
    if (!isText(body.path)) return sendJson(res, 400, { error: 'path' });
    testState.stallNext = body.path;
    return sendJson(res, 200, { ok: true });
  }
  if (path === '/api/auth/device/start' && req.method === 'POST') {
    const body = await readJson(req);
    if (!isText(body.state) || !isText(body.code_challenge) || body.code_challenge_method !== 'S256' || !isText(body.device_fingerprint) || !isMetadata(body.device_metadata))
      return sendJson(res, 400, { error: 'invalid_request' });
    const attemptId = token();
    attempts.set(attemptId, { challenge: body.code_challenge, fingerprint: body.device_fingerprint, metadata: body.device_metadata, state: body.state, expiresAt: now() + attemptTtl });
    return sendJson(res, 200, { attempt_id: attemptId, login_url: `${baseUrl}/login?attempt_id=${encodeURIComponent(attemptId)}`, expires_in: attemptTtl });
  }
  if (path === '/login' && req.method === 'GET') {
    const attemptId = url.searchParams.get('attempt_id') || '';
    if (!attempts.has(attemptId)) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      return res.end('unknown sign-in attempt');
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(loginPage(attemptId));
  }
  if (path === '/login' && req.method === 'POST') {
    const form = await readForm(req);
    const approved = approve(form.get('attempt_id') || '');
    if (!approved) {
      res.writeHead(400, { 'content-type': 'text/plain' });
      return res.end('sign-in attempt expired');
    }
    res.writeHead(302, { location: approved.callback });
    return res.end();
  }
  if (path === '/api/auth/device/exchange' && req.method === 'POST') {
    const body = await readJson(req);
    if (opts['test-control']) received.exchanges.push({ code: body.code, code_verifier: body.code_verifier });
    const attempt = attempts.get(body.attempt_id);
    if (!attempt || attempt.used || attempt.expiresAt <= now() || !attempt.code) return sendJson(res, 400, { error: 'invalid_attempt' });
    if (!safeEqual(body.code, attempt.code)) return sendJson(res, 400, { error: 'invalid_code' });
    if (!isText(body.code_verifier) || !safeEqual(sha256url(body.code_verifier), attempt.challenge)) return sendJson(res, 400, { error: 'invalid_code_verifier' });
    if (body.device_fingerprint !== attempt.fingerprint || !isText(body.machine_id) || !isMetadata(body.device_metadata))
      return sendJson(res, 400, { error: 'device_mismatch' });
    attempt.used = true;
    return sendJson(res, 200, issueTokens(`console-${sha256url(attempt.fingerprint).slice(0, 12)}`));
  }
  if (path === '/api/auth/token/refresh' && req.method === 'POST') {
    const body = await readJson(req);
    received.refreshes += 1;
    if (testState.refreshDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, testState.refreshDelayMs));
    const entry = refreshTokens.get(body.refresh_token);
    if (testState.failNextRefresh) {
      const status = testState.failNextRefresh;
      testState.failNextRefresh = 0;
      if (status !== 401) return sendJson(res, status, { error: 'server_error' });
      refreshTokens.delete(body.refresh_token);
      saveState();
      return sendJson(res, 401, { error: 'refresh_token_revoked' });
    }
    if (!entry || entry.expiresAt <= now()) return sendJson(res, 401, { error: 'invalid_refresh_token' });
    refreshTokens.delete(body.refresh_token);
    return sendJson(res, 200, issueTokens(entry.deviceId));
  }
  if (path === '/api/auth/logout' && req.method === 'POST') {
    const body = await readJson(req);
    received.logouts += 1;
    refreshTokens.delete(body.refresh_token);
    saveState();
    return sendJson(res, 200, {});
  }
  if (path === '/api/me' && req.method === 'GET') {
    const header = req.headers.authorization || '';
    try {
      if (!header.startsWith('Bearer ')) throw new Error('missing token');
      const claims = jwt.verify(header.slice(7), secret);
      if (claims.sub !== user.id) throw new Error('unknown user');
    } catch (cause) {
      return sendJson(res, 401, { error: cause.message });
    }
    const { email, name, image } = user;
    return sendJson(res, 200, { user: { email, name, image } });
  }
  if (opts['test-control'] && req.method === 'POST' && path === '/test/approve') {
    const body = await readJson(req);
    const approved = approve(body.attempt_id);
    return approved ? sendJson(res, 200, approved) : sendJson(res, 404, { error: 'unknown attempt' });
  }
  // The next refresh is refused (401, the token revoked), or fails with {"status": n}.
  if (opts['test-control'] && req.method === 'POST' && path === '/test/fail-next-refresh') {
    const body = await readJson(req);
    const status = body.status === undefined ? 401 : body.status;
    if (!Number.isInteger(status) || status < 400 || status > 599) return sendJson(res, 400, { error: 'status' });
    testState.failNextRefresh = status;
    return sendJson(res, 200, { ok: true });
  }
  // {"access_ttl": seconds} for the tokens issued next; {"refresh_delay_ms": n} holds back refresh answers.
  if (opts['test-control'] && req.method === 'POST' && path === '/test/tokens') {
    const body = await readJson(req);
    if (body.access_ttl !== undefined) {
      if (!Number.isInteger(body.access_ttl) || body.access_ttl < 0) return sendJson(res, 400, { error: 'access_ttl' });
      accessTtl = body.access_ttl;
    }
    if (body.refresh_delay_ms !== undefined) {
      if (!Number.isInteger(body.refresh_delay_ms) || body.refresh_delay_ms < 0 || body.refresh_delay_ms > 10000)
        return sendJson(res, 400, { error: 'refresh_delay_ms' });
      testState.refreshDelayMs = body.refresh_delay_ms;
    }
    return sendJson(res, 200, { access_ttl: accessTtl, refresh_delay_ms: testState.refreshDelayMs });
  }
  // The counts of refresh and logout requests and the code and verifier of each exchange.
  if (opts['test-control'] && req.method === 'POST' && path === '/test/received') {
    return sendJson(res, 200, received);
  }
  sendJson(res, 404, { error: 'not_found' });
}

const server = http.createServer((req, res) => {
  handle(req, res, new URL(req.url, 'http://local')).catch((error) => sendJson(res, 400, { error: error.message }));
});
listen(server, opts, (port) => {
  baseUrl = `http://${opts.host}:${port}`;
});
