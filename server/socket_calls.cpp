// The one place the server names the Windows Sockets functions. Everything
// else calls through Sockets, so a test can make any of these calls fail.
#include "server/server.h"

const SocketCalls PlatformSockets = {
    WSAStartup,
    WSACleanup,
    socket,
    bind,
    getsockname,
    listen,
    select,
    accept,
    setsockopt,
    recv,
    send,
    closesocket,
    WSAGetLastError,
};

SocketCalls Sockets = PlatformSockets;
