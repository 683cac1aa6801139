#!/usr/bin/env python3
"""A TradingView Desktop that misbehaves on request, for the fault tests: a real process serving
the DevTools endpoint (GET /json/version, GET /json/list with one chart page, that page's
WebSocket) on 127.0.0.1. It prints its port on the first line of standard output, then reads one
command a line from standard input and acts on it:

    normal   every Runtime.evaluate gets its reply (a value of undefined)     [the start]
    hang     evaluates get no reply, ever; the socket stays open
    die      the next evaluate that arrives ends this process with SIGKILL (mid-request)
    flood N  every page socket also gets N protocol events a second (Runtime.consoleAPICalled,
             about 300 bytes each), until "flood 0"

Standard library only; one thread per connection, one flood thread.
"""
import base64, hashlib, json, os, signal, socket, struct, sys, threading, time

mode = 'normal'
flood_rate = 0
pages = []  # the open page sockets
pages_lock = threading.Lock()
send_locks = {}


def send_frame(conn, payload, opcode=1):
    data = payload.encode() if isinstance(payload, str) else payload
    n = len(data)
    if n < 126:
        head = struct.pack('!BB', 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack('!BBH', 0x80 | opcode, 126, n)
    else:
        head = struct.pack('!BBQ', 0x80 | opcode, 127, n)
    with send_locks[conn]:
        conn.sendall(head + data)


def recv_exact(conn, n):
    buf = b''
    while len(buf) < n:
        b = conn.recv(n - len(buf))
        if not b:
            raise ConnectionError('closed')
        buf += b
    return buf


def read_frame(conn):
    b0, b1 = recv_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack('!H', recv_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack('!Q', recv_exact(conn, 8))[0]
    mask = recv_exact(conn, 4) if b1 & 0x80 else b'\0\0\0\0'
    data = bytearray(recv_exact(conn, n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return b0 & 0x0F, bytes(data)


def answer_http(conn, body):
    data = json.dumps(body).encode()
    conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n'
                 % len(data) + data)


def serve(conn, port):
    send_locks[conn] = threading.Lock()
    try:
        head = b''
        while b'\r\n\r\n' not in head:
            b = conn.recv(4096)
            if not b:
                return
            head += b
        lines = head.decode('latin-1').split('\r\n')
        path = lines[0].split(' ')[1]
        headers = {l.split(':', 1)[0].strip().lower(): l.split(':', 1)[1].strip()
                   for l in lines[1:] if ':' in l}
        if path == '/json/version':
            answer_http(conn, {'Browser': 'Chrome/128',
                               'User-Agent': 'Mozilla/5.0 TVDesktop/2.14.0 Chrome/128'})
            return
        if path == '/json/list':
            answer_http(conn, [{'id': 'P1', 'type': 'page', 'title': 'chart',
                                'url': 'https://www.tradingview.com/chart/fault/',
                                'webSocketDebuggerUrl': 'ws://127.0.0.1:%d/devtools/page/P1' % port}])
            return
        if not path.startswith('/devtools/page/'):
            conn.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n')
            return
        key = headers.get('sec-websocket-key', '')
        accept = base64.b64encode(hashlib.sha1(
            (key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
        conn.sendall(('HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\n'
                      'Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n' % accept).encode())
        with pages_lock:
            pages.append(conn)
        while True:
            opcode, data = read_frame(conn)
            if opcode == 8:
                return
            if opcode != 1:
                continue
            request = json.loads(data)
            if mode == 'die':
                os.kill(os.getpid(), signal.SIGKILL)
            if mode == 'hang':
                continue
            send_frame(conn, json.dumps({'id': request['id'],
                                         'result': {'result': {'type': 'undefined'}}}))
    except (ConnectionError, OSError, ValueError):
        pass
    finally:
        with pages_lock:
            if conn in pages:
                pages.remove(conn)
        conn.close()


def flood():
    event = json.dumps({'method': 'Runtime.consoleAPICalled',
                        'params': {'type': 'log', 'executionContextId': 1, 'timestamp': 0,
                                   'args': [{'type': 'string', 'value': 'x' * 200}]}})
    sent = 0
    start = time.monotonic()
    while True:
        if flood_rate <= 0:
            time.sleep(0.01)
            sent, start = 0, time.monotonic()
            continue
        # Keeps to the rate: as many as are due by now, in one burst per 10 ms.
        due = int((time.monotonic() - start) * flood_rate)
        with pages_lock:
            targets = list(pages)
        for conn in targets:
            try:
                for _ in range(due - sent):
                    send_frame(conn, event)
            except OSError:
                pass
        sent = due
        time.sleep(0.01)


def main():
    global mode, flood_rate
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    port = listener.getsockname()[1]

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=flood, daemon=True).start()
    print(port, flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == 'flood':
            flood_rate = int(words[1])
        else:
            mode = words[0]
        print('ok', flush=True)


if __name__ == '__main__':
    main()
