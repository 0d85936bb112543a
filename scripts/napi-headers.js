'use strict';
// The folder holding node_api.h for the build: the node-api-headers dev dependency in a
// checkout, the copy that the packed package ships (napi-include/, made by prepack), or the
// headers of the running Node installation.
const fs = require('node:fs');
const path = require('node:path');

function findNapiInclude(root) {
  const candidates = [
    path.join(root, 'node_modules', 'node-api-headers', 'include'),
    path.join(root, 'napi-include'),
    path.join(path.dirname(process.execPath), '..', 'include', 'node'),
    '/usr/include/node',
  ];
  return candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h'))) || null;
}

module.exports = { findNapiInclude };
