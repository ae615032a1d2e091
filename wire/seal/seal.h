// What the sealing part of the wire offers: the datagram seal (HMAC-SHA256
// under the LAN key, over both epochs, the counter and both ports), the LAN
// key's parsing, and the one path that takes or drops a datagram.  Bytes and
// libcrypto only: the caller hands it the clock's reading.
#ifndef TQ_WIRE_SEAL_SEAL_H_
#define TQ_WIRE_SEAL_SEAL_H_

#include "wire/seal/datagram_acceptance.h"
#include "wire/seal/datagram_seal.h"
#include "wire/seal/lan_key.h"

#endif  // TQ_WIRE_SEAL_SEAL_H_
