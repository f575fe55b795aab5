#!/usr/bin/env python3
"""Traffic for the README's screenshot.

Writes FOLDER/PortMap.ini (GBK, CRLF, as the program writes it) with mappings
on ports free at run time, serves their targets on 127.0.0.1, waits until the
program listens, then relays some bytes, keeps a few connections open, has
one client refused by its same-IP limit and one connect fail, and writes
FOLDER/ready. It holds its connections until it is ended.
"""
import os
import signal
import socket
import sys
import threading
import time

folder = sys.argv[1]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def echo_target():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return server


web, db = echo_target(), echo_target()
dead_port = free_port()  # nothing listens there: every connect fails
taken = socket.socket()  # holds a port, so its mapping shows a conflict
taken.bind(("127.0.0.1", 0))
taken.listen(1)

# The same-IP limit counts a client address's connections over every mapping.
mappings = [
    # remark, input port, output address, output port, limit, auto start
    ("网站", free_port(), "127.0.0.1", web.getsockname()[1], "10", True),
    ("数据库", free_port(), "127.0.0.1", db.getsockname()[1], "5", True),
    ("每个地址只许两个连接", free_port(), "127.0.0.1", db.getsockname()[1], "2", True),
    ("目标已关闭的备用服务器", free_port(), "127.0.0.1", dead_port, "", True),
    ("远程桌面", free_port(), "127.0.0.1", 3389, "", False),
    ("被占用的端口", taken.getsockname()[1], "127.0.0.1", 8081, "0", True),
]
lines = ["[映射数量]", f"映射总数={len(mappings)}", "[映射列表]"]
for n, (remark, port, out_address, out_port, limit, auto) in enumerate(mappings, 1):
    lines += [f"输入地址{n}=127.0.0.1", f"输入端口{n}={port}", f"输出地址{n}={out_address}",
              f"输出端口{n}={out_port}", f"映射备注{n}={remark}", f"同IP限制{n}={limit}",
              f"自动启动{n}={'真' if auto else '假'}"]
with open(os.path.join(folder, "PortMap.ini.part"), "wb") as f:
    f.write(("\r\n".join(lines) + "\r\n").encode("gbk"))
os.rename(os.path.join(folder, "PortMap.ini.part"), os.path.join(folder, "PortMap.ini"))


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


deadline = time.monotonic() + 30
while True:
    try:
        connect(mappings[0][1]).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("the program never listened")
        time.sleep(0.1)

held = []


def exchange(conn, size):
    block = b"x" * size
    conn.sendall(block)
    got = 0
    while got < size:
        got += len(conn.recv(65536))


for size in (1_500_000, 700_000, 2_048):  # three visitors that stay
    conn = connect(mappings[0][1])
    exchange(conn, size)
    held.append(conn)
conn = connect(mappings[1][1])  # the database's one client
exchange(conn, 250_000)
held.append(conn)
try:
    refused = connect(mappings[2][1])  # this address holds four already
    refused.recv(1)
    refused.close()
except OSError:
    pass
for _ in range(3):
    try:
        failed = connect(mappings[3][1])
        failed.recv(1)
        failed.close()
    except OSError:
        pass

open(os.path.join(folder, "ready"), "w").close()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
