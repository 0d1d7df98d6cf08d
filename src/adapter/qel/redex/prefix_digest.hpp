#pragma once
// The digest two replicas compare to tell whether they hold the same events over a range of
// sequence numbers: the sum, modulo 2^64, of one term per event held in the range, the term being
// XXH3-64 (seed 0) of the event's sequence number (u64 little-endian) followed by XXH3-64 of its
// payload (u64 little-endian). The empty range's digest is 0.
//
// A sum rather than a chain, so that a file can give the digest of any range of the events it
// holds from one running total per event, whatever it no longer holds before them; two logs that
// differ anywhere in the range (another payload, another position, an event one holds and the
// other does not) give different digests but for a chance of about 2^-64.
//
// Pure; thread-safe.

#include <cstdint>
#include <span>

namespace qel::redex {

// The term of the event at `seq` whose payload hashes to `payload_hash` (XXH3-64).
uint64_t digest_term(uint64_t seq, uint64_t payload_hash);
// The same from the payload itself.
uint64_t digest_term_of(uint64_t seq, std::span<const uint8_t> payload);

}  // namespace qel::redex
