'use strict';
// The client's life cycle around the native members: `ZephyxDbClient.connect` (a rejected
// promise, never a throw, for arguments the constructor would refuse), and `close` with
// `Symbol.asyncDispose`, which first ends the client's open query streams here, where they are
// known, then lets the native member refuse new calls, wait for writes in flight and release
// the channel and the HTTP connections.

const { closeQueries } = require('./query-stream');
const { coded } = require('./errors');

function installClient(ZephyxDbClient) {
  const proto = ZephyxDbClient.prototype;
  const nativeConnect = ZephyxDbClient.connect;
  const nativeClose = proto.close;

  function connect(host, token, serializer, flightOptions) {
    try {
      return Reflect.apply(nativeConnect, this, [host, token, serializer, flightOptions]);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function close() {
    let closing;
    try {
      closing = Reflect.apply(nativeClose, this, []);
    } catch (err) {
      return Promise.reject(err);
    }
    closeQueries(this, coded('ClientClosed', 'client closed'));
    return closing;
  }

  Object.defineProperty(ZephyxDbClient, 'connect', {
    value: connect,
    writable: true,
    enumerable: false,
    configurable: true,
  });
  Object.defineProperty(proto, 'close', { value: close, writable: true, enumerable: true, configurable: true });
  if (typeof Symbol.asyncDispose === 'symbol') {
    Object.defineProperty(proto, Symbol.asyncDispose, {
      value: function asyncDispose() {
        return this.close();
      },
      writable: true,
      enumerable: false,
      configurable: true,
    });
  }
}

module.exports = { installClient };
