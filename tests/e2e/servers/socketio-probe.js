#!/usr/bin/env node
// A plain Socket.IO server that exercises a Socket.IO client's protocol
// features: auth refusal, acks both ways, server pushes, kicks, transports.
//   node socketio-probe.js [--port N] [--path P] [--deflate] [--ping-interval MS]
//                          [--ping-timeout MS] [--token T] [--cert PEM --key PEM]
// Listens on 127.0.0.1 only and prints "listening <port>" once ready.
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const { Server } = require('socket.io');
const { parseArgs } = require('util');

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    path: { type: 'string', default: '/socket.io/' },
    deflate: { type: 'boolean', default: false },
    'ping-interval': { type: 'string', default: '25000' },
    'ping-timeout': { type: 'string', default: '20000' },
    token: { type: 'string', default: 'good-token' },
    cert: { type: 'string' },
    key: { type: 'string' },
  },
});

const httpServer = opts.cert
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) })
  : http.createServer();
const io = new Server(httpServer, {
  path: opts.path,
  pingInterval: Number(opts['ping-interval']),
  pingTimeout: Number(opts['ping-timeout']),
  perMessageDeflate: opts.deflate ? { threshold: 0 } : false,
  cors: { origin: false },
});

io.use((socket, next) => {
  if (socket.handshake.auth && socket.handshake.auth.token === opts.token) return next();
  const refusal = new Error('invalid token');
  refusal.data = { reason: 'unauthorized' };
  next(refusal);
});

// The "note" events and the namespace disconnects the clients sent, in the
// order they arrived on the wire (Socket.IO itself drops the events that
// arrive together with a disconnect before it dispatches them).
const notes = [];

io.on('connection', (socket) => {
  socket.conn.on('packet', (packet) => {
    if (packet.type !== 'message' || typeof packet.data !== 'string') return;
    if (packet.data === '1') notes.push('disconnect');
    const event = packet.data.match(/^2(\[.*\])$/);
    if (!event) return;
    const [name, text] = JSON.parse(event[1]);
    if (name === 'note') notes.push(String(text));
  });
  socket.on('notes', (ack) => ack(notes));
  socket.on('echo', (...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    if (ack) ack(...args);
    else socket.emit('echoed', ...args);
  });
  socket.on('ack-empty', (ack) => ack());
  socket.on('silent', () => {});
  // The server asks the client for an acknowledgement and reports the answer.
  socket.on('ask', (question) => {
    socket.timeout(5000).emit('question', question, (err, ...answer) => {
      socket.emit('answered', err ? 'NO ANSWER' : answer);
    });
  });
  socket.on('say', (event, ...args) => socket.emit(event, ...args));
  socket.on('kick', () => socket.disconnect(true));
  socket.on('info', (ack) => {
    const transport = socket.conn.transport;
    const ws = transport.name === 'websocket' ? transport.socket : null;
    ack({
      transport: transport.name,
      extensions: ws ? ws.extensions : '',
      path: opts.path,
      clients: io.engine.clientsCount,
    });
  });
});

io.engine.on('connection_error', () => {});
httpServer.listen(Number(opts.port), '127.0.0.1', () => {
  process.stdout.write(`listening ${httpServer.address().port}\n`);
});
// Anything outside the Socket.IO path is not found.
httpServer.on('request', (req, res) => {
  if (req.url.startsWith(opts.path)) return;
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found');
});
process.on('SIGTERM', () => process.exit(0));
