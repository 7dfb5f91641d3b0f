// The client's state as the module sees it: gone (its connection ended, a
// write to it failed, its HTTP/2 stream was reset) or there; and, under
// HTTP/2, when it last sent bytes on its connection, which is what tells a
// stall from a client that left there (transcode_stall.hpp).
//
// Rule: gone is read without waiting and without reading from the client:
// the server's aborted flag of the request's connection or of the client's
// own, or the client's socket reporting its end closed or broken. The time
// of the client's last bytes is the kernel's, read from the socket: nothing
// of the client's traffic passes through the module.
#pragma once

#include <httpd.h>
#include <apr_time.h>


// Microseconds on the steady clock: durations must not follow the wall
// clock's steps.
apr_time_t steady_now();

// The client's own connection: under HTTP/2 the request runs on a
// secondary connection whose socket is no client's.
conn_rec* client_connection(conn_rec* c);

// The flag the server sets once a write to the client failed (under HTTP/2
// also when the client resets the stream or the connection ends).
bool aborted(conn_rec const* c);
void mark_aborted(conn_rec* c);

// The events of the client's socket among `events` (and its hang-ups and
// errors), waiting at most `wait_ms` for one; 0 where the socket is unknown.
short client_events(conn_rec* c, short events, int wait_ms = 0);

// The client's end of its connection reports closed or broken.
bool client_socket_closed(conn_rec* c);

// True once the client has gone; marks the request's connection aborted
// then, so that every later question is answered at once.
bool client_gone(request_rec* r);

// When the client last sent bytes on its own connection, in steady_now()'s
// terms, as its socket's kernel counts it; 0 where that cannot be read.
// Under HTTP/2 this is what tells a stall from a client that left
// (transcode_stall.hpp): a window update, a reset or body bytes count.
apr_time_t client_last_sent(conn_rec* c);
