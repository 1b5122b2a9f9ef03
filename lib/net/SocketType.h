// SocketType and SocketFamily: how an outbound transaction reaches its peer.
// Caveat: the values are shared by every program; never renumber.
#pragma once

enum SocketType { SockStream = 1, SockDgram = 2 };
enum SocketFamily { AfUnix = 1, AfInet = 2, AfInet6 = 10 };
