'use strict';
// The one error class of the module. The add-on is given it when it loads (index.js), so the
// errors raised natively are instances too; the JavaScript layer raises its own through `coded`.
// `code` names the failure kind; rejected writes add `status` and `body` (and `retryAfter`
// when the server sent Retry-After), transport failures a
// `cause`. All are plain own properties, set as the add-on sets them.

class ZephyxDbError extends Error {
  constructor(message, options) {
    super(message);
    if (options !== undefined && options !== null) {
      for (const key of ['code', 'status', 'body', 'retryAfter', 'cause']) {
        if (options[key] !== undefined) this[key] = options[key];
      }
    }
  }
}
Object.defineProperty(ZephyxDbError.prototype, 'name', {
  value: 'ZephyxDbError',
  writable: true,
  enumerable: false,
  configurable: true,
});

function coded(code, message) {
  const error = new ZephyxDbError(message);
  error.code = code;
  return error;
}

module.exports = { ZephyxDbError, coded };
