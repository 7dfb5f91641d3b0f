/*
 * Answers questions about the client without reading its bytes: the steady clock, the client's own
 * connection above an HTTP/2 secondary one, the server's aborted flag, a non-blocking poll of the
 * client's socket, and the kernel's time of the last bytes received. client_gone combines the
 * flags and the socket, then sets the request's own flag so later calls stop at the first check.
 */
#include "transcode_client.hpp"

#include <http_connection.h>
#include <http_core.h>
#include <apr_portable.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

// Truncates nanoseconds to microseconds: 2 s and 1500 ns give 2000001.
apr_time_t steady_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return apr_time_t(t.tv_sec) * APR_USEC_PER_SEC + t.tv_nsec / 1000;
}

// Follows master links to the top; a connection with no master is returned as it is.
conn_rec* client_connection(conn_rec* c) {
  while (c->master != nullptr) c = c->master;
  return c;
}

bool aborted(conn_rec const* c) { return __atomic_load_n(&c->aborted, __ATOMIC_RELAXED) != 0; }

void mark_aborted(conn_rec* c) { __atomic_store_n(&c->aborted, 1, __ATOMIC_RELAXED); }

// With the default wait_ms of 0 the poll does not block; an unknown socket, a timeout or a poll
// error all give 0.
short client_events(conn_rec* c, short events, int wait_ms) {
  apr_socket_t* socket = ap_get_conn_socket(c);
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return 0;
  pollfd p = {fd, events, 0};
  return poll(&p, 1, wait_ms) == 1 ? p.revents : 0;
}

bool client_socket_closed(conn_rec* c) {
  // Also behind bytes not read yet, such as a TLS alert. (A client that
  // half-closes and still reads counts as gone: HTTP clients do not.)
  return (client_events(client_connection(c), POLLRDHUP) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool client_gone(request_rec* r) {
  conn_rec* c = r->connection;
  if (aborted(c)) return true;
  // The cheap flags come first, so the socket is polled only while neither connection is marked.
  if (!aborted(client_connection(c)) && !client_socket_closed(c)) return false;
  mark_aborted(c);
  return true;
}

apr_time_t client_last_sent(conn_rec* c) {
  apr_socket_t* socket = ap_get_conn_socket(client_connection(c));
  apr_os_sock_t fd;
  if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  // tcpi_last_data_recv is milliseconds since data last arrived: at now 10000000 µs and 250 ms it
  // gives 9750000.
  return steady_now() - apr_time_from_msec(info.tcpi_last_data_recv);
}
