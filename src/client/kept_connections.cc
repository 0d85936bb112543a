#include "client/kept_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace zx {
namespace {

long port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

bool KeptConnections::is_connection(int socket, const ConnectionAddress& address) {
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return false;
  return port_of(local) == address.local_port && port_of(remote) == address.remote_port;
}

void KeptConnections::kept(const ConnectionAddress& address, int socket) {
  uint32_t k = key(address);
  auto taken = by_socket_.find(socket);
  if (taken != by_socket_.end() && taken->second != k) by_address_.erase(taken->second);
  auto old = by_address_.find(k);
  if (old != by_address_.end() && old->second.socket != socket) by_socket_.erase(old->second.socket);
  Entry& entry = by_address_[k];
  if (entry.remote_ip != address.remote_ip) entry.remote_ip.assign(address.remote_ip);
  entry.socket = socket;
  by_socket_[socket] = k;
}

void KeptConnections::closed(const ConnectionAddress& address) {
  auto it = by_address_.find(key(address));
  if (it == by_address_.end() || it->second.remote_ip != address.remote_ip) return;
  by_socket_.erase(it->second.socket);
  by_address_.erase(it);
}

int KeptConnections::socket_of(const ConnectionAddress& address) const {
  auto it = by_address_.find(key(address));
  if (it == by_address_.end() || it->second.remote_ip != address.remote_ip) return -1;
  return it->second.socket;
}

bool KeptConnections::holds_unasked_bytes(const ConnectionAddress& address) const {
  auto it = by_address_.find(key(address));
  if (it == by_address_.end() || it->second.remote_ip != address.remote_ip) return false;
  char byte;
  ssize_t n = ::recv(it->second.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return false;  // nothing waiting (EAGAIN), or not a socket we can read
  // Bytes, or the end of the stream: only if the socket is still this connection's.
  return is_connection(it->second.socket, address);
}

}  // namespace zx
