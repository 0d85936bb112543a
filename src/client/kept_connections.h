// The sockets of one pool's kept-alive connections, found by the addresses that curl reports
// for a transfer's connection, so that a request about to reuse one can look at it first.
//
// A kept-alive HTTP/1.1 connection between two requests should hold nothing. Bytes that wait on
// one were sent for no request of ours: a response to nothing, the 408 some servers send as
// they close an idle connection, the body of a 204 that should have had none, a server that
// speaks another protocol. The curl we build on (7.88) reuses such a connection and reads those
// bytes as the next request's response, so a write would settle with an outcome that is not
// its own. The pool therefore remembers each kept connection's socket when a transfer leaves
// it, and the next transfer that reuses it checks before it sends: with what the I/O thread's
// event loop saw arrive on the socket while it was kept, or by looking at the socket itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zx {

// A connection as curl names it to a transfer: the remote address and port, and the local port.
struct ConnectionAddress {
  std::string_view remote_ip;
  long remote_port = 0;
  long local_port = 0;
};

// Used on one I/O thread only. Holds at most one entry per socket number: a number that a new
// connection takes over drops the entry of the connection that had it.
class KeptConnections {
 public:
  // A transfer left its connection in the pool, on `socket`.
  void kept(const ConnectionAddress& address, int socket);
  // A transfer's connection was closed (or is about to be).
  void closed(const ConnectionAddress& address);
  // Whether the kept connection at `address` has bytes waiting, or its end: then it must not
  // carry another request. False for a connection it does not know. Looks at the socket (one
  // system call): for a socket that the I/O thread's event loop has not watched since it was
  // kept.
  bool holds_unasked_bytes(const ConnectionAddress& address) const;
  // The socket of the kept connection at `address`, or -1 for a connection it does not know.
  int socket_of(const ConnectionAddress& address) const;
  // Whether `socket` is still the connection at `address`: a socket number outlives its
  // connection, and may belong to another one by now.
  static bool is_connection(int socket, const ConnectionAddress& address);

 private:
  struct Entry {
    std::string remote_ip;
    int socket = -1;
  };
  static uint32_t key(const ConnectionAddress& a) {
    return (static_cast<uint32_t>(a.local_port & 0xffff) << 16) | static_cast<uint32_t>(a.remote_port & 0xffff);
  }
  std::unordered_map<uint32_t, Entry> by_address_;
  std::unordered_map<int, uint32_t> by_socket_;
};

}  // namespace zx
