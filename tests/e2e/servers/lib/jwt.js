'use strict';
// HS256 JSON Web Tokens with Node's own crypto: the console issues them, the
// signalling server checks them with the same secret.
const crypto = require('crypto');

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function sign(payload, secret) {
  const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(payload));
  const mac = crypto.createHmac('sha256', secret).update(`${header}.${body}`).digest();
  return `${header}.${body}.${b64url(mac)}`;
}

// The payload of a valid, unexpired token; otherwise throws with the cause.
function verify(token, secret, now = Date.now() / 1000) {
  if (typeof token !== 'string' || token === '') throw new Error('missing token');
  const parts = token.split('.');
  if (parts.length !== 3) throw new Error('malformed token');
  const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) throw new Error('invalid token signature');
  let payload;
  try {
    payload = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new Error('malformed token');
  }
  if (typeof payload.exp === 'number' && payload.exp <= now) throw new Error('token expired');
  return payload;
}

module.exports = { sign, verify };
