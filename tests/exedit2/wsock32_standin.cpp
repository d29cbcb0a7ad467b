// A stand-in for WSOCK32.dll, put beside the stand-in host so that the built
// framulcator.auo2 loads it instead of the system's (a per-program
// DllOverrides entry "wsock32=native,builtin" in Wine's registry, since an
// override in the environment does not reach a program a Windows process
// starts): the socket layer as a machine without a working one gives it. FRAMULCATOR_TEST_SOCKETS says what fails:
// "startup" (WSAStartup answers WSASYSNOTREADY) or "socket" (socket() fails
// with WSAEMFILE). Every other function is the system's, forwarded to
// ws2_32 by the module-definition file.
#include <winsock2.h>
#include <windows.h>
#include <string.h>

static bool Failing(const char *call)
{
    char what[32];
    DWORD length = GetEnvironmentVariableA("FRAMULCATOR_TEST_SOCKETS", what, sizeof what);
    return length > 0 && length < sizeof what && strcmp(what, call) == 0;
}

extern "C" int PASCAL StandinStartup(WORD version, LPWSADATA data)
{
    if (Failing("startup"))
        return WSASYSNOTREADY;
    return WSAStartup(version, data);
}

extern "C" SOCKET PASCAL StandinSocket(int family, int type, int protocol)
{
    if (Failing("socket")) {
        WSASetLastError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    return socket(family, type, protocol);
}
