'use strict';
// What the local servers share: their common command-line options and how
// they listen and announce their port.
const { parseArgs } = require('util');

function serverOptions(extra = {}) {
  return parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      'jwt-secret': { type: 'string', default: process.env.KORVALINTH_JWT_SECRET || 'korvalinth-local-secret' },
      'test-control': { type: 'boolean', default: false },
      ...extra,
    },
  }).values;
}

// Listens, then prints "listening <port>" (tests and the run script wait for it).
function listen(server, opts, onListening = () => {}) {
  server.listen(Number(opts.port), opts.host, () => {
    onListening(server.address().port);
    process.stdout.write(`listening ${server.address().port}\n`);
  });
  process.on('SIGTERM', () => process.exit(0));
}

module.exports = { serverOptions, listen };
