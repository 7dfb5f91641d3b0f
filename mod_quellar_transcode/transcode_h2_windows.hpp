// What an HTTP/2 client has granted the server, read from the frames the
// client sends: the flow-control windows it opened for the server's DATA
// (the connection's and each stream's), and which of its streams still send
// a request body.
//
// Rule: a stream that reads its own request body must never hold output on
// the client's connection beyond those windows. mod_http2 stops serving a
// connection whose open streams all wait on the client's windows until the
// client sends again, and a client that sends its body before it reads waits
// for the window updates of that body: each would wait on the other. So the
// writer passes such a stream's output only within what the client granted
// (transcode_answer_writer.hpp).
//
// The frames are read after the client's connection preface (which follows
// an HTTP/1.1 upgrade's request body, when there is one). Pure: no server
// needed; memory is bounded whatever the client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

class h2_client_windows_t {
 public:
  // The bytes the client sent on its connection, in order, in any pieces.
  void feed(char const* data, std::size_t size);

  // The preface has come: the figures below are the client's.
  bool speaks_http2() const { return synced_; }
  // Bytes of DATA the client has allowed on the connection, and on the
  // stream, since it opened.
  int64_t connection_granted() const { return connection_granted_; }
  int64_t stream_granted(uint32_t stream) const;
  // Streams whose request body has not ended.
  std::size_t bodies_arriving() const { return open_bodies_.size(); }

  // Bounds on what is kept of the streams (a client may open streams
  // without end): the oldest go first.
  static constexpr std::size_t max_streams_kept = 4096;

 private:
  void frame_done();
  void settings_pair(char const* pair);

  bool synced_ = false;
  std::string preface_seen_;  // the tail that may begin the preface
  // The frame being read: its header, then how much of its payload is left.
  unsigned char header_[9] = {};
  std::size_t header_have_ = 0;
  std::size_t payload_left_ = 0;
  uint8_t type_ = 0;
  uint8_t flags_ = 0;
  uint32_t stream_ = 0;
  // The payload bytes read where they matter (WINDOW_UPDATE, SETTINGS).
  unsigned char kept_[6] = {};
  std::size_t kept_have_ = 0;

  int64_t connection_granted_ = 65535;
  int64_t initial_window_ = 65535;
  std::map<uint32_t, int64_t> stream_updates_;
  std::set<uint32_t> open_bodies_;
};
