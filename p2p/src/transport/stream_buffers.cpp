/*
 * Holds a session's bytes as queues of whole chunks, with an offset into the front chunk so that
 * partial reads move no remaining data. Outgoing bytes enter by write and leave by take, while
 * separate counters follow them until they are acknowledged and delivered. Incoming payloads wait
 * in a map ordered by packet number until their turn, or in a queue until they are read.
 */
#include "transport/stream_buffers.h"

#include <algorithm>

namespace p2p::transport {

void SendStream::write(const uint8_t* data, size_t size) {
  if (size == 0) return;
  chunks_.emplace_back(data, data + size);
  queued_ += size;
  unacked_ += size;
  undelivered_ += size;
}

wire::Bytes SendStream::take(size_t maxBytes) {
  wire::Bytes out;
  out.reserve(std::min<uint64_t>(maxBytes, queued_));
  while (out.size() < maxBytes && !chunks_.empty()) {
    const wire::Bytes& front = chunks_.front();
    // One call can span chunks: with 1000 and 500 bytes queued, take(1200) returns all of the
    // first and 200 of the second, leaving frontOffset_ at 200 and queued_ at 300.
    const size_t n = std::min(maxBytes - out.size(), front.size() - frontOffset_);
    out.insert(out.end(), front.begin() + static_cast<ptrdiff_t>(frontOffset_),
               front.begin() + static_cast<ptrdiff_t>(frontOffset_ + n));
    frontOffset_ += n;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  // Only queued_ drops here; the bytes stay in unacked_ and undelivered_ until the acknowledgement
  // calls. They are gone from this buffer, so a resend needs the caller's copy.
  queued_ -= out.size();
  return out;
}

void ReceiveStream::push(wire::Bytes payload) {
  // Counted before the move, which may leave the payload empty.
  available_ += payload.size();
  chunks_.push_back(std::move(payload));
}

size_t ReceiveStream::read(uint8_t* buf, size_t size, size_t* chunksFreed) {
  size_t copied = 0;
  *chunksFreed = 0;
  while (copied < size && !chunks_.empty()) {
    const wire::Bytes& front = chunks_.front();
    const size_t n = std::min(size - copied, front.size() - frontOffset_);
    std::copy_n(front.begin() + static_cast<ptrdiff_t>(frontOffset_), n, buf + copied);
    copied += n;
    frontOffset_ += n;
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
      // Counts payloads fully used, not touched: after pushes of 100 and 50 bytes, read(120)
      // copies 120, frees 1 and leaves 30 available.
      ++*chunksFreed;
    }
  }
  available_ -= copied;
  return copied;
}

void ReorderBuffer::insert(uint64_t pn, uint8_t channel, wire::Bytes payload) {
  const size_t size = payload.size();
  // A number already held keeps its first payload, and the duplicate adds nothing to the byte
  // count.
  if (entries_.emplace(pn, Entry{channel, std::move(payload)}).second) payloadBytes_ += size;
}

bool ReorderBuffer::popIf(uint64_t pn, Entry* out) {
  // Looks at the lowest number only, so a held number with a lower one still before it also gives
  // false.
  if (entries_.empty() || entries_.begin()->first != pn) return false;
  *out = std::move(entries_.begin()->second);
  payloadBytes_ -= out->payload.size();
  entries_.erase(entries_.begin());
  return true;
}

std::vector<std::pair<uint64_t, uint64_t>> ReorderBuffer::ranges(size_t maxRanges) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [pn, entry] : entries_) {
    // A number equal to the last range's open end extends it, even when maxRanges is reached.
    // Holding 5, 6 and 9 gives [5,7) and [9,10); with maxRanges 1 it gives [5,7) and stops at 9.
    if (!out.empty() && out.back().second == pn) {
      ++out.back().second;
    } else if (out.size() < maxRanges) {
      out.emplace_back(pn, pn + 1);
    } else {
      break;
    }
  }
  return out;
}

}  // namespace p2p::transport
