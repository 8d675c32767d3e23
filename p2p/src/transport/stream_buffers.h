// The byte buffers of a session: what the application wrote on a channel and has not been
// packetised yet, what arrived in order and waits to be read, and what arrived ahead of a gap.
// Pure data structures; the receive window's accounting stays with the Connection.
#ifndef VOXA_P2P_TRANSPORT_STREAM_BUFFERS_H
#define VOXA_P2P_TRANSPORT_STREAM_BUFFERS_H

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "wire/bytes.h"

namespace p2p::transport {

// One channel's outgoing bytes. Not thread-safe: owned by one Connection.
class SendStream {
 public:
  // Queues bytes; the bytes of one call stay contiguous in the stream.
  void write(const uint8_t* data, size_t size);
  // Removes and returns the next up to `maxBytes` queued bytes (empty when nothing is queued).
  wire::Bytes take(size_t maxBytes);
  // Counts bytes the peer acknowledged (in order or ahead of a gap).
  void onAcked(size_t bytes) { unacked_ -= bytes; }
  // Counts bytes the peer can read: everything sent before them has been acknowledged too.
  void onDelivered(size_t bytes) { undelivered_ -= bytes; }
  uint64_t queued() const { return queued_; }    // written, not yet packetised
  uint64_t unacked() const { return unacked_; }  // written, not yet acknowledged
  // Written and not yet readable by the peer: queued, in flight, lost, or held behind a gap.
  uint64_t undelivered() const { return undelivered_; }

 private:
  std::deque<wire::Bytes> chunks_;
  size_t frontOffset_ = 0;
  uint64_t queued_ = 0;
  uint64_t unacked_ = 0;
  uint64_t undelivered_ = 0;
};

// One channel's bytes received in order and not yet read. Not thread-safe: owned by one Connection.
class ReceiveStream {
 public:
  void push(wire::Bytes payload);
  // Copies up to `size` bytes into `buf`; *chunksFreed tells how many pushed payloads were used up.
  size_t read(uint8_t* buf, size_t size, size_t* chunksFreed);
  size_t available() const { return available_; }

 private:
  std::deque<wire::Bytes> chunks_;
  size_t frontOffset_ = 0;
  size_t available_ = 0;
};

// Datagrams received ahead of a gap, by packet number. Not thread-safe: owned by one Connection.
class ReorderBuffer {
 public:
  struct Entry {
    uint8_t channel;
    wire::Bytes payload;
  };

  bool contains(uint64_t pn) const { return entries_.contains(pn); }
  void insert(uint64_t pn, uint8_t channel, wire::Bytes payload);
  // Removes the entry numbered `pn` into *out; false when there is none.
  bool popIf(uint64_t pn, Entry* out);
  // Payload bytes held.
  size_t payloadBytes() const { return payloadBytes_; }
  size_t count() const { return entries_.size(); }
  // The held packet numbers as [start, end) ranges, lowest first, at most `maxRanges`: when there
  // are more, the highest are left out rather than skipping any in between.
  std::vector<std::pair<uint64_t, uint64_t>> ranges(size_t maxRanges) const;

 private:
  std::map<uint64_t, Entry> entries_;
  size_t payloadBytes_ = 0;
};

}  // namespace p2p::transport

#endif  // VOXA_P2P_TRANSPORT_STREAM_BUFFERS_H
