// The loopback listener, and the serving loop around ServeRequest and
// ServeStream.
#include "server/server.h"

// A stream socket bound to 127.0.0.1 on a port the system picks, in a
// socket layer already started; on failure the socket is closed again.
static OpenListenerResult BindLoopback(SOCKET *listener, uint16_t *port, int *error)
{
    SOCKET s = Sockets.socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = Sockets.lastError();
        return NoSocket;
    }

    // 127.0.0.1 itself rather than whatever "localhost" resolves to: the
    // script connects to 127.0.0.1, and no other machine may reach the frames.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(0);
    if (Sockets.bind(s, (const sockaddr *)&address, sizeof address) != 0) {
        *error = Sockets.lastError();
        Sockets.closesocket(s);
        return BindFailed;
    }

    // The script and the batch need the real port; without it the job cannot run.
    sockaddr_in bound = {};
    int boundLength = sizeof bound;
    if (Sockets.getsockname(s, (sockaddr *)&bound, &boundLength) != 0 || bound.sin_port == 0) {
        *error = Sockets.lastError();
        Sockets.closesocket(s);
        return BindFailed;
    }

    *listener = s;
    *port = ntohs(bound.sin_port);
    return ListenerOpened;
}

OpenListenerResult OpenListener(SOCKET *listener, uint16_t *port, int *error)
{
    *listener = INVALID_SOCKET;
    *port = 0;
    int ignored;
    if (!error)
        error = &ignored;
    *error = 0;

    WSADATA data;
    // WSAStartup answers its error itself: the layer that would keep it is not there.
    int started = Sockets.startup(MAKEWORD(2, 0), &data);
    if (started != 0) {
        *error = started;
        return SocketLayerUnavailable;
    }
    OpenListenerResult result = BindLoopback(listener, port, error);
    if (result != ListenerOpened)
        Sockets.cleanup();
    return result;
}

OpenListenerResult OpenSecondListener(SOCKET *listener, uint16_t *port, int *error)
{
    *listener = INVALID_SOCKET;
    *port = 0;
    int ignored;
    if (!error)
        error = &ignored;
    *error = 0;
    return BindLoopback(listener, port, error);
}

void CloseSecondListener(SOCKET listener)
{
    if (listener != INVALID_SOCKET)
        Sockets.closesocket(listener);
}

void CloseListener(SOCKET listener, SOCKET client)
{
    if (listener != INVALID_SOCKET)
        Sockets.closesocket(listener);
    if (client != INVALID_SOCKET)
        Sockets.closesocket(client);
    Sockets.cleanup();
}

enum Readiness {
    Ready,
    NotReady,
    ReadinessFailed,
};

// Waits up to waitUs for s to become readable. After a failed select the set's
// contents mean nothing, so that is told apart from both answers.
static Readiness WaitReadable(SOCKET s, long waitUs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = waitUs;
    if (Sockets.select(0, &readable, NULL, NULL, &timeout) == SOCKET_ERROR)
        return ReadinessFailed;
    return FD_ISSET(s, &readable) ? Ready : NotReady;
}

// What the loop serves, for the waits of a stream's writes and of a
// connection's requests.
struct Serving {
    const ClipSource *sources;
    int count;
    HANDLE encoderProcess;
};

// Every pipe is looked after: a tool that has opened one is queued and the
// next instance waits, so a tool that opens a pipe while another client is
// served gets in. Answers false once the batch's process has ended.
static bool LookAfterPipes(void *context)
{
    const Serving *serving = (const Serving *)context;
    for (int i = 0; i < serving->count; i++) {
        if (serving->sources[i].pipe)
            PollPipeServer(serving->sources[i].pipe);
    }
    // A failed wait is not the process's end.
    return WaitForSingleObject(serving->encoderProcess, 0) != WAIT_OBJECT_0;
}

// Which sources have a client waiting, without waiting: one test of every
// listener in one call, and a look at every pipe. A failed test counts as
// nothing pending at the listeners: a blocking accept with nothing to take
// would hold the host's thread, abort unheard.
static void FindWaiting(const ClipSource *sources, int count, bool *pending)
{
    fd_set readable;
    FD_ZERO(&readable);
    int listeners = 0;
    for (int i = 0; i < count; i++) {
        if (!sources[i].pipe) {
            FD_SET(sources[i].socket, &readable);
            listeners++;
        }
    }
    timeval timeout = {0, 0};
    bool tested = listeners > 0 && Sockets.select(0, &readable, NULL, NULL, &timeout) != SOCKET_ERROR;
    for (int i = 0; i < count; i++)
        pending[i] = sources[i].pipe ? PollPipeServer(sources[i].pipe)
                                     : tested && FD_ISSET(sources[i].socket, &readable);
}

// The pause while no client waits. A tool's opening of a pipe ends it at
// once; a listener's client waits for the next look.
static void PauseIdle(const ClipSource *sources, int count)
{
    HANDLE events[MaxClipSources];
    DWORD waits = 0;
    for (int i = 0; i < count; i++) {
        HANDLE event = sources[i].pipe ? PipeWaitEvent(sources[i].pipe) : NULL;
        if (event)
            events[waits++] = event;
    }
    if (waits == 0)
        Sleep(IdlePauseMs);
    else
        WaitForMultipleObjects(waits, events, FALSE, IdlePauseMs);
}

// Serves one accepted client until it is done or the host aborts. Answers
// true on an abort, with the client still open; false once the connection
// has ended (the caller closes the socket).
static bool ServeClient(ClientConnection *connection, const ExportSource *source, Serving *serving)
{
    bool pipes = false;
    for (int i = 0; i < serving->count; i++)
        pipes = pipes || serving->sources[i].pipe;
    for (;;) {
        if (source->abortRequested(source->host)) {
            connection->end = EndAborted;
            return true;
        }
        if (pipes)
            LookAfterPipes(serving);
        Readiness readiness = WaitReadable(connection->socket, ClientWaitUs);
        if (readiness == ReadinessFailed) {
            connection->end = EndReceiveFailed;
            connection->endError = Sockets.lastError();
            return false;
        }
        if (readiness == NotReady)
            continue;
        if (ServeRequest(connection, source) == CloseConnection)
            return false;
    }
}

// A failed accept whose cause lies with the pending connection, not the
// listener: a client that reset its connection while it waited in the
// backlog (Wine reports that as "not connected"), or a shortage that may
// pass. Ending the job for it would let any local program cut an export
// short; the loop waits for the next client instead.
static bool ListenerStillUsable(int error)
{
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
        return true;
    default:
        return false;
    }
}

static ServeOutcome ListenerFailedWith(const ServeObserver *observer, int error)
{
    if (observer && observer->listenerFailed)
        observer->listenerFailed(observer->context, error);
    return ListenerFailed;
}

static void TellEnded(const ClientConnection *connection)
{
    if (connection->observer && connection->observer->connectionEnded)
        connection->observer->connectionEnded(connection->observer->context, connection);
}

ServeOutcome ServeClips(const ClipSource *sources, int count, const ExportSource *source,
                        HANDLE encoderProcess, SOCKET *client, const ServeObserver *observer)
{
    *client = INVALID_SOCKET;
    if (count < 1 || count > MaxClipSources)
        return ListenerFailedWith(observer, WSAEINVAL);
    int32_t accepted = 0;
    for (int i = 0; i < count; i++) {
        if (!sources[i].pipe && Sockets.listen(sources[i].socket, ListenBacklog) != 0)
            return ListenerFailedWith(observer, Sockets.lastError());
    }
    Serving serving = {sources, count, encoderProcess};

    // The search for a waiting client starts after the source served last.
    int next = 0;
    for (;;) {
        if (source->abortRequested(source->host))
            return AbortedIdle;
        // A failed wait is not the process's end.
        if (WaitForSingleObject(encoderProcess, 0) == WAIT_OBJECT_0)
            return EncoderFinished;
        bool pending[MaxClipSources];
        FindWaiting(sources, count, pending);
        int chosen = -1;
        for (int k = 0; k < count && chosen < 0; k++) {
            if (pending[(next + k) % count])
                chosen = (next + k) % count;
        }
        if (chosen < 0) {
            PauseIdle(sources, count);
            continue;
        }
        const ClipSource &from = sources[chosen];
        next = (chosen + 1) % count;

        if (from.pipe) {
            TakeOpenedInstance(from.pipe);
            ClientConnection connection = StartConnection(INVALID_SOCKET, from, chosen);
            connection.number = ++accepted;
            connection.observer = observer;
            bool aborted = ServeStream(&connection, source, LookAfterPipes, &serving);
            // After an abort the instance stays open with its pipe until the
            // batch's processes have been ended.
            if (!aborted)
                EndServedInstance(from.pipe);
            TellEnded(&connection);
            if (aborted)
                return AbortedConnected;
            continue;
        }

        sockaddr_in peer;
        int peerLength = sizeof peer;
        SOCKET taken = Sockets.accept(from.socket, (sockaddr *)&peer, &peerLength);
        if (taken == INVALID_SOCKET) {
            int error = Sockets.lastError();
            if (!ListenerStillUsable(error))
                return ListenerFailedWith(observer, error);
            Sleep(IdlePauseMs);
            continue;
        }

        // Replies leave in several sends; with Nagle's algorithm each reply's
        // tail would wait for the client's delayed acknowledgement. Serving
        // still works without it, so its result does not matter.
        BOOL noDelay = TRUE;
        Sockets.setsockopt(taken, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay,
                           sizeof noDelay);

        ClientConnection connection = StartConnection(taken, from, chosen);
        connection.number = ++accepted;
        connection.observer = observer;
        if (ServeClient(&connection, source, &serving)) {
            TellEnded(&connection);
            *client = connection.socket;
            return AbortedConnected;
        }
        TellEnded(&connection);
        Sockets.closesocket(connection.socket);
        if (Sockets.listen(from.socket, ListenBacklog) != 0)
            return ListenerFailedWith(observer, Sockets.lastError());
    }
}
