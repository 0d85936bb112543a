'use strict';
// The server side of bench/write-throughput.js, run as a child process: HTTP/1.1 answering
// 204 to every POST once its body has arrived, in several processes sharing one port so that
// the server is not what limits either client. The client's constructor connects a Flight
// channel to the same address, so connections that open with the HTTP/2 preface are relayed to
// a gRPC server; every other connection is handed to the HTTP server in-process (no relay).
// Sends {port} over IPC once every worker listens.
//
// Each worker also listens for its gRPC server, so the primary's 'listening' events name two
// ports: the port sent is the one each worker reports for its front, never the first to come
// (posting HTTP/1.1 to the gRPC port gets an HTTP/2 SETTINGS frame back, which curl reports as
// "Received HTTP/0.9").
const cluster = require('node:cluster');
const http = require('node:http');
const net = require('node:net');

const workers = Number(process.env.ZX_BENCH_SERVER_WORKERS || 6);
const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');

if (cluster.isPrimary) {
  const ports = [];
  for (let i = 0; i < workers; i++) {
    cluster.fork().on('message', ({ frontPort }) => {
      ports.push(frontPort);
      if (ports.length < workers) return;
      if (ports.some((p) => p !== ports[0])) throw new Error(`workers listen on different ports: ${ports}`);
      process.send({ port: ports[0] });
    });
  }
  process.on('disconnect', () => {
    for (const w of Object.values(cluster.workers)) w.process.kill();
    process.exit(0);
  });
} else {
  const grpc = require('@grpc/grpc-js');
  const grpcServer = new grpc.Server();
  grpcServer.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, grpcPort) => {
    if (err) throw err;
    const httpServer = http.createServer((req, res) => {
      req.on('data', () => {});
      req.on('end', () => {
        res.writeHead(204);
        res.end();
      });
    });
    httpServer.keepAliveTimeout = 60_000;
    httpServer.headersTimeout = 0;
    httpServer.requestTimeout = 0;
    const front = net.createServer((socket) => {
      socket.on('error', () => {});
      let head = Buffer.alloc(0);
      const route = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const n = Math.min(head.length, PREFACE.length);
        const h2 = head.subarray(0, n).equals(PREFACE.subarray(0, n));
        if (h2 && head.length < PREFACE.length) return; // "P" could still begin either
        socket.off('data', route);
        socket.pause();
        socket.unshift(head);
        if (h2) {
          const upstream = net.connect(grpcPort, '127.0.0.1', () => {
            socket.pipe(upstream);
            upstream.pipe(socket);
          });
          const close = () => {
            socket.destroy();
            upstream.destroy();
          };
          upstream.on('error', close);
          socket.on('close', close);
        } else {
          httpServer.emit('connection', socket);
          process.nextTick(() => socket.resume());
        }
      };
      socket.on('data', route);
    });
    front.listen(0, '127.0.0.1', () => process.send({ frontPort: front.address().port }));
  });
}
