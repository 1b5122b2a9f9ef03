// MungeSocket: names the MUNGE socket the configuration gives to the
// security layer.
// Input:  the configured path ("" keeps the machine's default).
// Action: forwards it to the security layer before the first connection.
// Caveat: in a file of its own: the security layer's result names cannot
//         share a translation unit with the RPC headers the streams include.
#pragma once

void useMungeSocket(const char* path);
