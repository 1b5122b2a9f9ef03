// userproxy_peer: the other job-queue daemon of a relayed file exchange, for
// the user proxy's tests: it connects to 127.0.0.1:<port> and plays its side
// of the per-file exchange on that transaction stream.
//   send <port> <file>...     sender: ready 1, the receiver's ready, the file
//   notready <port>           sender that is not ready for the first file
//   stall <port>              sender that sends part of a file and waits
//   receive <port> <file>...  receiver: the sender's ready, ready 1, the file
// Prints one line per file ("sent", "refused", "received") and ends with 0,
// or 1 when the exchange broke.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/net/NetFile.h"
#include "lib/net/PipedNetFile.h"
#include "lib/net/VnStream.h"

namespace {

bool sendInt(VnStream& s, int v) {
  s.encode();
  return s.route(v) && s.endofrecord(1);
}

bool readInt(VnStream& s, int& v) {
  s.finishInputRecord();
  s.decode();
  return s.route(v) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  s->setTimeout(120000);
  if (mode == "notready") {
    if (!sendInt(*s, 0)) return 1;
    std::printf("not ready\n");
    return 0;
  }
  if (mode == "stall") {
    int ready = 0;
    if (!sendInt(*s, 1) || !readInt(*s, ready) || ready != 1) return 1;
    s->finishInputRecord();
    s->encode();
    long size = 1 << 20;
    std::string part(4096, 'x');
    char* p = part.data();
    u_int len = static_cast<u_int>(part.size());
    if (!s->route(size) || !xdr_bytes(s->stream, &p, &len, NetFile::kChunk) || !s->flush()) return 1;
    std::printf("stalled\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  for (int i = 3; i < argc; ++i) {
    if (mode == "send") {
      int ready = 0;
      if (!sendInt(*s, 1) || !readInt(*s, ready)) return 1;
      if (ready != 1) {
        std::printf("refused %s\n", argv[i]);
        return 0;
      }
      s->finishInputRecord();
      int f = open(argv[i], O_RDONLY | O_CLOEXEC);
      PipedNetFile::Error e;
      if (f < 0 || PipedNetFile::sendFile(argv[i], f, *s, e) < 0) return 1;
      close(f);
      std::printf("sent %s\n", argv[i]);
    } else if (mode == "receive") {
      int ready = 0;
      if (!readInt(*s, ready)) return 1;
      // Not zero: ready (it may carry the source's mode).
      if (ready == 0) {
        std::printf("refused %s\n", argv[i]);
        return 0;
      }
      if (!sendInt(*s, 1)) return 1;
      s->finishInputRecord();
      int f = open(argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      PipedNetFile::Error e;
      if (f < 0 || PipedNetFile::receiveFile(argv[i], f, *s, e) < 0) return 1;
      close(f);
      std::printf("received %s\n", argv[i]);
    } else {
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
