// StreamTransport: what a record stream's descriptor I/O goes through when
// the connection is not a plain socket (a TLS session over it).
// Input:  a connected, non-blocking socket the transport was made over.
// Action: receive and transmit move what they can at once, without waiting:
//         >0 bytes moved, 0 the peer ended the session (receive only), -1
//         nothing moved; `want` then says which event of the socket to wait
//         for before trying again (POLLIN or POLLOUT), or 0 when the session
//         failed.  buffered() says whether input is held inside the
//         transport already (a poll of the socket would not see it).
// Caveat: a transmit that could not go must be tried again with the same
//         bytes (the stream keeps them in its own buffer, which may move).
//         The stream owns its transport and ends it before it closes the
//         descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>

class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual ssize_t receive(void* buf, size_t len, short& want) = 0;
  virtual ssize_t transmit(const void* buf, size_t len, short& want) = 0;
  virtual bool buffered() const = 0;
  // Ends the session in order when it can do so at once (close notify).
  virtual void end() = 0;
};
