'use strict';
// A server's state kept in a JSON file of its own, readable by its user only,
// so that it outlives a restart as a real server's does.
const fs = require('fs');
const path = require('path');

// The stored value, or `fallback` when the file does not exist yet.
function load(file, fallback) {
  if (!fs.existsSync(file)) return fallback;
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Replaces the file in one rename, so a crash leaves the old or the new state.
function save(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const temporary = `${file}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(value), { mode: 0o600 });
  fs.renameSync(temporary, file);
}

module.exports = { load, save };
